// Both udpgw main loops against real nodes: ss-server -u (Shadowsocks) and
// danted (SOCKS5 UDP ASSOCIATE), with a local UDP echo as the destination.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/S45CLient.h"
#include "relay/udpgw/S45TCPUDPMainLoop.h"
#include "relay/udpgw/SSRTCPUDPMainLoop.h"
#include "tests/udpgw/PeerFixtures.h"
#include "tests/udpgw/UdpgwHarness.h"

using namespace udpgw_test;

namespace {

// UDP datagrams this network namespace dropped on full receive buffers so
// far (the kernel's RcvbufErrors); -1 when it cannot be read.
long long UdpReceiveBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp: ", 0) != 0 || !std::getline(snmp, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors") return std::stoll(value);
    }
    return -1;
}

// One node kind: the peer, the node record and a running loop.
class UdpgwPeerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // As the relay's start does: hundreds of flows pass the usual soft
        // open-file limit (1024 under sudo).
        RaiseOpenFileLimit();
        RelayEnable();
        kind = GetParam();
        if (kind == "ss") {
            ASSERT_TRUE(ss.Start("udp-secret", "aes-256-gcm"));
            node.type = 6;
            node.host = "127.0.0.1";
            node.port = uint16_t(ss.port);
            node.password = "udp-secret";
            node.method = "aes-256-gcm";
            node.protocol = "origin";
            node.obfs = "plain";
        } else {
            ASSERT_TRUE(dante.Start());
            node.type = 5;
            node.host = "127.0.0.1";
            node.port = uint16_t(dante.port);
        }
        baseline = CountOpenDescriptors();
    }

    void StartLoop() {
        client = std::make_unique<CS45CLient>(engine.LoopEnd(), nullptr, nullptr);
        client->SetNode(&node);
        if (kind == "ss") {
            sockaddr_in udp{};
            udp.sin_family = AF_INET;
            udp.sin_port = htons(uint16_t(ss.port));
            udp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            loop = std::make_unique<CSSRTCPUDPMainLoop>(client.get(), udp);
        } else {
            loop = std::make_unique<CS45TCPUDPMainLoop>(client.get());
        }
        loop->node = &node;
        runner = std::thread([this] { loop->Run(); });
    }

    void StopLoop() {
        engine.Close();  // the engine goes away: the reader ends, then Run
        if (runner.joinable()) runner.join();
        loop.reset();
        client.reset();
    }

    void TearDown() override { StopLoop(); }

    Frame Roundtrip(uint8_t flags, uint16_t conid, int port, const std::string& payload) {
        engine.Send(MakeFrame(flags, conid, "127.0.0.1", uint16_t(port), payload));
        Frame f;
        EXPECT_TRUE(engine.Read(f)) << "no reply for " << payload;
        return f;
    }

    std::string kind;
    peers::SsServer ss;
    peers::Danted dante;
    CNodeInfo node;
    EngineSide engine;
    std::unique_ptr<CS45CLient> client;
    std::unique_ptr<CTUNTAPProtoBase> loop;
    std::thread runner;
    int baseline = 0;
};

TEST_P(UdpgwPeerTest, FlowsFollowConidAndDestination) {
    peers::UdpEcho echoA, echoB;
    StartLoop();

    Frame a = Roundtrip(0, 1, echoA.port, "one");
    EXPECT_EQ(a.flags, 0);
    EXPECT_EQ(a.conid, 1);
    EXPECT_EQ(a.address, (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(a.port, echoA.port);
    int p1 = EchoPort(a);
    EXPECT_EQ(a.payload, "one|" + std::to_string(p1));

    EXPECT_EQ(EchoPort(Roundtrip(0, 1, echoA.port, "same")), p1) << "same conid and destination";

    Frame b = Roundtrip(0, 1, echoB.port, "moved");
    EXPECT_EQ(b.port, echoB.port);
    int p2 = EchoPort(b);
    EXPECT_NE(p2, p1) << "a new destination opens another socket";

    int p3 = EchoPort(Roundtrip(UDPGW_CLIENT_FLAG_REBIND, 1, echoB.port, "rebind"));
    EXPECT_NE(p3, p2) << "the rebind flag opens another socket";

    int p4 = EchoPort(Roundtrip(0, 2, echoA.port, "other conid"));
    EXPECT_NE(p4, p1);
    EXPECT_NE(p4, p3);

    size_t flows = loop->FlowCount(), open = loop->OpenFlowCount();
    EXPECT_EQ(open, 2u);
    engine.Send(Bytes(udpgw_keepalive_frame, udpgw_keepalive_frame + UDPGW_KEEPALIVE_FRAME_LEN));
    // A frame after the keep-alive proves it was consumed.
    EXPECT_EQ(EchoPort(Roundtrip(0, 2, echoA.port, "after keep-alive")), p4);
    EXPECT_EQ(loop->FlowCount(), flows);
    EXPECT_EQ(loop->OpenFlowCount(), open);
}

TEST_P(UdpgwPeerTest, SplitAndBatchedFrames) {
    peers::UdpEcho echo;
    StartLoop();

    Bytes f = MakeFrame(0, 7, "127.0.0.1", uint16_t(echo.port), "split in two");
    engine.Send(Bytes(f.begin(), f.begin() + 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine.Send(Bytes(f.begin() + 6, f.end()));
    Frame r;
    ASSERT_TRUE(engine.Read(r));
    EXPECT_EQ(r.payload.substr(0, 12), "split in two");

    Bytes three;
    for (int i = 0; i < 3; ++i) {
        Bytes one = MakeFrame(0, uint16_t(10 + i), "127.0.0.1", uint16_t(echo.port), "n" + std::to_string(i));
        three.insert(three.end(), one.begin(), one.end());
    }
    engine.Send(three);
    std::set<uint16_t> conids;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(engine.Read(r));
        EXPECT_EQ(r.payload.substr(0, 2), "n" + std::to_string(r.conid - 10));
        conids.insert(r.conid);
    }
    EXPECT_EQ(conids, (std::set<uint16_t>{10, 11, 12}));
}

TEST_P(UdpgwPeerTest, ShutdownLeavesNoDescriptor) {
    peers::UdpEcho echo;
    int before = CountOpenDescriptors();
    StartLoop();
    for (uint16_t c = 1; c <= 5; ++c) Roundtrip(0, c, echo.port, "x");
    EXPECT_EQ(RelayGetConnectionCount() >= 5, true);
    uint32_t live = RelayGetConnectionCount();
    StopLoop();
    EXPECT_EQ(CountOpenDescriptors(), before - 2) << "both ends of the pair are closed, nothing else remains";
    EXPECT_EQ(RelayGetConnectionCount(), live - 5);
}

TEST_P(UdpgwPeerTest, DnsIsAnsweredPromptlyBehindManyOpenFlows) {
    if (kind != "ss") GTEST_SKIP() << "one node kind shows the flow cap";
    peers::Dnsmasq dns;
    ASSERT_TRUE(dns.Start());
    peers::UdpEcho echo;
    StartLoop();
    // More flows than the loop has workers, all still open.
    auto frameFor = [&](int c) {
        return MakeFrame(0, uint16_t(c), "127.0.0.1", uint16_t(echo.port), "f" + std::to_string(c));
    };
    Bytes burst;
    for (int c = 1; c <= 600; ++c) {
        Bytes f = frameFor(c);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const long long dropsBefore = UdpReceiveBufferDrops();
    engine.Send(burst);
    // Flows 101 to 600 never yield, so each of them answers. The echoes are
    // read meanwhile, as the engine would: left unread they fill the socket
    // pair, and a loop that cannot send for 5 s ends the link. Under a
    // sanitizer the echoes come in steps, as the pool grows its workers
    // slowly; only when none came for 5 s are the missing datagrams sent
    // again, for a busy node drops some of a burst. A copy sent while
    // the first is still on its way would queue in front of the DNS query
    // below and delay it for nothing.
    std::set<uint16_t> echoed;
    int resent = 0;
    auto now = [] { return std::chrono::steady_clock::now(); };
    const auto quiet = std::chrono::seconds(5);
    auto waitEnd = now() + std::chrono::seconds(60);
    auto resendAt = now() + quiet;
    while (echoed.size() < 500 && now() < waitEnd) {
        if (engine.Readable(20)) {
            Frame f;
            ASSERT_TRUE(engine.Read(f)) << "the udpgw link ended";
            if (f.conid > 100 && echoed.insert(f.conid).second) resendAt = now() + quiet;
        } else if (now() >= resendAt) {
            Bytes again;
            for (int c = 101; c <= 600; ++c) {
                if (echoed.count(uint16_t(c))) continue;
                Bytes f = frameFor(c);
                again.insert(again.end(), f.begin(), f.end());
                ++resent;
            }
            engine.Send(again);
            resendAt = now() + quiet;
        }
    }
    ASSERT_EQ(echoed.size(), 500u);
    // A loaded node drops datagrams of the burst on its full socket (the
    // kernel counts them, other programs' drops with them); any other loss
    // is the loop's own.
    const long long drops = UdpReceiveBufferDrops() - dropsBefore;
    EXPECT_LE(resent, drops + 5) << "datagrams lost on the way and not on a full socket";

    // A query for node.lark.test, type A, class IN.
    std::string query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"node", "lark", "test"}) query += char(strlen(label)) + std::string(label);
    query += std::string("\0\0\1\0\1", 5);
    engine.Send(MakeFrame(0, 700, dns.address.c_str(), 53, query));
    // Without the cap the query waits for an idle flow to expire: 20 s and more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto limit = std::chrono::seconds(8);  // sanitized threads start slowly on a loaded machine
#else
    const auto limit = std::chrono::seconds(2);
#endif
    auto deadline = std::chrono::steady_clock::now() + limit;
    Frame f;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (!engine.Read(f, left > 0 ? left : 1)) break;
        answered = f.conid == 700;
    }
    ASSERT_TRUE(answered) << "no DNS answer in time";
    EXPECT_EQ(f.port, 53);
    EXPECT_EQ(f.payload.substr(0, 2), "\x12\x34");
    EXPECT_NE(f.payload.find(std::string("\x0a\x14\x1e\x28", 4)), std::string::npos) << "10.20.30.40";
    EXPECT_LE(loop->OpenFlowCount(), size_t(CTUNTAPProtoBase::kMaxOpenFlows));
}

INSTANTIATE_TEST_SUITE_P(Nodes, UdpgwPeerTest, ::testing::Values("ss", "socks"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
