// Both loops against scripted nodes that show the exact datagrams on the
// wire and let a test send replies a real node would not: IPv6 answers,
// undecryptable replies, foreign senders, a dropped control connection.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/S45CLient.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/udpgw/S45TCPUDPMainLoop.h"
#include "relay/udpgw/SSRTCPUDPMainLoop.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/udpgw/UdpgwHarness.h"

using namespace udpgw_test;

namespace {

bool RecvDatagram(int fd, Bytes& out, sockaddr_in* from, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    out.resize(70000);
    socklen_t len = sizeof(sockaddr_in);
    ssize_t n = recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0) return false;
    out.resize(size_t(n));
    return true;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

template <class LoopT>
struct Running {
    CNodeInfo node;
    EngineSide engine;
    std::unique_ptr<CS45CLient> client;
    std::unique_ptr<LoopT> loop;
    std::thread runner;
    template <class... A>
    void Start(A&&... args) {
        RelayEnable();
        client = std::make_unique<CS45CLient>(engine.LoopEnd(), nullptr, nullptr);
        client->SetNode(&node);
        loop = std::make_unique<LoopT>(client.get(), std::forward<A>(args)...);
        loop->node = &node;
        runner = std::thread([this] { loop->Run(); });
    }
    ~Running() {
        engine.Close();
        if (runner.joinable()) runner.join();
    }
};

TEST(UdpgwShadowsocksWire, DatagramsRepliesAndFailures) {
    sockaddr_in nodeAddr;
    int nodeFd = loopback::Bind(SOCK_DGRAM, nodeAddr);
    auto nodeCipher = CreateCryptor("aes-256-gcm", "pw");
    ASSERT_TRUE(nodeCipher);
    auto decrypt = [&](const Bytes& d) {
        ByteBuffer out;
        int more = 0;
        nodeCipher->ResetIV();
        EXPECT_TRUE(nodeCipher->Decrypt(d.data(), int(d.size()), out, more, true));
        return Bytes(out.data(), out.data() + out.size());
    };
    auto reply = [&](const Bytes& plain, const sockaddr_in& to) {
        ByteBuffer out;
        nodeCipher->ResetIV();
        nodeCipher->Encrypt(plain.data(), int(plain.size()), out, true);
        sendto(nodeFd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };

    Running<CSSRTCPUDPMainLoop> r;
    r.node.type = 6;
    r.node.host = "127.0.0.1";
    r.node.port = ntohs(nodeAddr.sin_port);
    r.node.password = "pw";
    r.node.method = "aes-256-gcm";
    r.node.protocol = "origin";
    r.node.obfs = "plain";
    r.Start(nodeAddr);

    Bytes d1, d2, d6;
    sockaddr_in flow5, flow5b, flow6;
    r.engine.Send(MakeFrame(0, 5, "1.2.3.4", 53, "hello"));
    ASSERT_TRUE(RecvDatagram(nodeFd, d1, &flow5));
    EXPECT_EQ(decrypt(d1), Concat({{1, 1, 2, 3, 4, 0, 53}, Text("hello")}));
    r.engine.Send(MakeFrame(0, 5, "1.2.3.4", 53, "again"));
    ASSERT_TRUE(RecvDatagram(nodeFd, d2, &flow5b));
    EXPECT_EQ(flow5b.sin_port, flow5.sin_port);
    EXPECT_NE(Bytes(d1.begin(), d1.begin() + 32), Bytes(d2.begin(), d2.begin() + 32))
        << "every datagram gets a fresh salt";

    r.engine.Send(MakeFrame(UDPGW_CLIENT_FLAG_IPV6, 6, "2001:db8::1", 80, "v6"));
    ASSERT_TRUE(RecvDatagram(nodeFd, d6, &flow6));
    EXPECT_EQ(decrypt(d6), Concat({{4}, kV6, {0, 80}, Text("v6")}));

    Frame f;
    reply(Concat({{4}, kV6, {0, 80}, Text("r6")}), flow6);
    ASSERT_TRUE(r.engine.Read(f));
    EXPECT_EQ(f.flags, UDPGW_CLIENT_FLAG_IPV6);
    EXPECT_EQ(f.conid, 6);
    EXPECT_EQ(f.address, kV6);
    EXPECT_EQ(f.payload, "r6");

    // A datagram from anyone but the node never reaches the flow.
    sockaddr_in strangerAddr;
    int stranger = loopback::Bind(SOCK_DGRAM, strangerAddr);
    sendto(stranger, "intruder", 8, 0, reinterpret_cast<sockaddr*>(&flow5), sizeof flow5);
    close(stranger);
    reply(Concat({{1, 1, 2, 3, 4, 0, 53}, Text("r4")}), flow5);
    ASSERT_TRUE(r.engine.Read(f));
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.conid, 5);
    EXPECT_EQ(f.address, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f.port, 53);
    EXPECT_EQ(f.payload, "r4");

    // A reply the engine could not take in one frame is dropped alone.
    reply(Concat({{1, 1, 2, 3, 4, 0, 53}, Bytes(1600, 'x')}), flow5);
    reply(Concat({{1, 1, 2, 3, 4, 0, 53}, Text("after")}), flow5);
    ASSERT_TRUE(r.engine.Read(f));
    EXPECT_TRUE(f.payload == "after") << f.payload.size() << " bytes came first";

    // A reply that does not decrypt closes the flow; the conid comes back on
    // a new socket.
    sendto(nodeFd, "garbage that is long enough to hold a salt and a tag......", 58, 0,
           reinterpret_cast<sockaddr*>(&flow5), sizeof flow5);
    for (int i = 0; i < 500 && r.loop->OpenFlowCount() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.loop->OpenFlowCount(), 1u);
    r.engine.Send(MakeFrame(0, 5, "1.2.3.4", 53, "reopen"));
    sockaddr_in flow5c;
    ASSERT_TRUE(RecvDatagram(nodeFd, d1, &flow5c));
    EXPECT_NE(flow5c.sin_port, flow5.sin_port);
    EXPECT_EQ(decrypt(d1), Concat({{1, 1, 2, 3, 4, 0, 53}, Text("reopen")}));
    close(nodeFd);
}

// A SOCKS5 node that accepts UDP ASSOCIATE without authentication and
// answers with BND.ADDR 0.0.0.0 and its UDP port.
class FakeSocks5Node {
public:
    FakeSocks5Node() {
        udp = loopback::Bind(SOCK_DGRAM, udpAddr);
        uint16_t bound = 0;
        listener = loopback::Listen(bound);
        port = bound;
        thread = std::thread([this] { Serve(); });
    }
    ~FakeSocks5Node() {
        stop = true;
        thread.join();
        close(listener);
        close(udp);
        for (int c : controls) close(c);
    }
    void DropControl(size_t i) {
        std::lock_guard<std::mutex> lock(m);
        shutdown(controls.at(i), SHUT_RDWR);
    }
    int Accepted() {
        std::lock_guard<std::mutex> lock(m);
        return int(controls.size());
    }
    int port = 0;
    int udp = -1;
    sockaddr_in udpAddr{};

private:
    void Serve() {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            uint8_t greet[3], req[10];
            if (!ReadExact(c, greet, 3, 2000)) continue;
            send(c, "\x05\x00", 2, MSG_NOSIGNAL);
            if (!ReadExact(c, req, 10, 2000) || req[1] != 3) continue;
            {
                std::lock_guard<std::mutex> lock(m);
                controls.push_back(c);  // counted before the flow can use it
            }
            uint8_t answer[10] = {5, 0, 0, 1, 0, 0, 0, 0};
            std::memcpy(answer + 8, &udpAddr.sin_port, 2);
            send(c, answer, 10, MSG_NOSIGNAL);
        }
    }
    int listener;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<int> controls;
    std::thread thread;
};

TEST(UdpgwSocks5Wire, DatagramsRepliesAndAssociations) {
    FakeSocks5Node socks;
    Running<CS45TCPUDPMainLoop> r;
    r.node.type = 5;
    r.node.host = "127.0.0.1";
    r.node.port = uint16_t(socks.port);
    r.Start();

    Bytes d;
    sockaddr_in flow1, from;
    r.engine.Send(MakeFrame(0, 1, "1.2.3.4", 53, "q"));
    ASSERT_TRUE(RecvDatagram(socks.udp, d, &flow1));
    EXPECT_EQ(d, Concat({{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, Text("q")}));
    EXPECT_EQ(socks.Accepted(), 1);

    r.engine.Send(MakeFrame(UDPGW_CLIENT_FLAG_IPV6, 2, "2001:db8::1", 443, "six"));
    ASSERT_TRUE(RecvDatagram(socks.udp, d, &from));
    EXPECT_EQ(d, Concat({{0, 0, 0, 4}, kV6, {1, 0xBB}, Text("six")}));

    Bytes answer = Concat({{0, 0, 0, 1, 5, 6, 7, 8, 0, 7}, Text("resp")});
    sendto(socks.udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&flow1), sizeof flow1);
    Frame f;
    ASSERT_TRUE(r.engine.Read(f));
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.conid, 1);
    EXPECT_EQ(f.address, (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(f.port, 7);
    EXPECT_EQ(f.payload, "resp");

    // A held flow makes no association.
    r.engine.Send(MakeFrame(UDPGW_CLIENT_FLAG_HELD, 9, "1.2.3.4", 53, "held"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(socks.Accepted(), 2);
    EXPECT_FALSE(RecvDatagram(socks.udp, d, &from, 100));

    // The node dropping the control connection closes the flow; the next
    // frame of the conid builds a new association.
    socks.DropControl(0);
    for (int i = 0; i < 500 && r.loop->OpenFlowCount() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.loop->OpenFlowCount(), 2u);
    r.engine.Send(MakeFrame(0, 1, "1.2.3.4", 53, "again"));
    sockaddr_in flow1b;
    ASSERT_TRUE(RecvDatagram(socks.udp, d, &flow1b));
    EXPECT_EQ(d, Concat({{0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, Text("again")}));
    EXPECT_EQ(socks.Accepted(), 3);
    EXPECT_NE(flow1b.sin_port, flow1.sin_port);
}

size_t PacketLength(const Frame& f) { return 3 + f.address.size() + 2 + f.payload.size(); }

// One hostile reply: what the node's datagram starts with (RSV RSV FRAG
// ATYP, address, port), the payload size, and whether the engine gets it.
struct HostileCase {
    const char* what;
    Bytes head;
    size_t size;
    bool arrives;
};

const Bytes kV4Head = {0, 0, 0, 1, 5, 6, 7, 8, 0, 7};
const Bytes kV6Head = Concat({{0, 0, 0, 4}, kV6, {0, 7}});

// A SOCKS5 loop with four open flows. A node (or any peer behind it)
// answering flow 4 with datagrams the engine cannot take, or cannot take
// as sent, costs that flow those datagrams and nothing else: the other
// flows keep their answers and no packet longer than the engine's limit
// (which would end the whole connection) reaches it.
struct HostileReplies {
    FakeSocks5Node socks;
    Running<CS45TCPUDPMainLoop> r;
    sockaddr_in flows[5]{};

    void Open() {
        r.node.type = 5;
        r.node.host = "127.0.0.1";
        r.node.port = uint16_t(socks.port);
        r.Start();
        // Conids 1 to 3 are ordinary flows; 4 gets the hostile replies.
        for (uint16_t c = 1; c <= 4; ++c)
            r.engine.Send(MakeFrame(0, c, "1.2.3.4", 53, "c" + std::to_string(c)));
        for (int i = 0; i < 4; ++i) {
            Bytes d;
            sockaddr_in from;
            ASSERT_TRUE(RecvDatagram(socks.udp, d, &from));
            int conid = d.back() - '0';
            ASSERT_TRUE(conid >= 1 && conid <= 4);
            flows[conid] = from;
        }
    }
    void Answer(int conid, const Bytes& head, const Bytes& payload) {
        Bytes datagram = Concat({head, payload});
        sendto(socks.udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&flows[conid]),
               sizeof flows[conid]);
    }
    void Check(const std::vector<HostileCase>& cases, size_t packetLimit) {
        int round = 0;
        for (const HostileCase& c : cases) {
            SCOPED_TRACE(c.what);
            ++round;
            const std::string mark = "r" + std::to_string(round);
            Answer(4, c.head, Bytes(c.size, 'x'));
            for (int conid = 1; conid <= 4; ++conid) Answer(conid, kV4Head, Text(mark));
            // Each flow's replies keep their order: when flow 4's mark is
            // here, the hostile datagram before it came or was dropped.
            bool hostileArrived = false;
            int marks = 0;
            while (marks < 4) {
                Frame f;
                ASSERT_TRUE(r.engine.Read(f)) << "a reply never came";
                EXPECT_LE(PacketLength(f), packetLimit) << "the engine would end the connection";
                if (f.payload == mark)
                    ++marks;
                else if (f.conid == 4 && f.payload.size() == c.size)
                    hostileArrived = true;
                else
                    ADD_FAILURE() << "unexpected reply of " << f.payload.size() << " bytes on conid "
                                  << f.conid;
            }
            EXPECT_EQ(hostileArrived, c.arrives);
        }
        EXPECT_EQ(r.loop->OpenFlowCount(), 4u);
    }
};

TEST(UdpgwSocks5Wire, HostileRepliesAreDroppedAndOtherFlowsGoOn) {
    // Behind a TUN device of the kernel's default MTU of 1500 the engine
    // reads packets of at most 1493 bytes: 1472 bytes of datagram, the
    // 3-byte header and an IPv6 address.
    const Bytes fragment = {0, 0, 1, 1, 5, 6, 7, 8, 0, 7};
    const Bytes domain = {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 7};
    auto typed = [](uint8_t atyp) { return Bytes{0, 0, 0, atyp, 5, 6, 7, 8, 0, 7}; };
    const std::vector<HostileCase> cases = {
        {"a plain large reply", kV4Head, 1400, true},
        {"the largest the engine sends itself", kV4Head, 1472, true},
        {"a packet of exactly 1493 bytes", kV4Head, 1484, true},
        {"one byte more", kV4Head, 1485, false},
        {"a common size past the limit", kV4Head, 1600, false},
        {"a jumbo datagram", kV4Head, 9000, false},
        {"1493 bytes with the IPv6 address", kV6Head, 1472, true},
        {"IPv6, one byte more", kV6Head, 1473, false},
        {"a fragment, never reassembled, so never passed on", fragment, 10, false},
        {"the largest datagram there is", kV4Head, 65507 - 10, false},
        // A udpgw frame holds IPv4 or IPv6 senders only: none of these
        // may reach the program as a made-up IPv4 sender.
        {"a host-name sender", domain, 10, false},
        {"address type 0", typed(0), 10, false},
        {"address type 5", typed(5), 10, false},
        {"address type 255", typed(255), 10, false},
    };
    HostileReplies run;
    ASSERT_NO_FATAL_FAILURE(run.Open());
    run.Check(cases, 1493);
}

// An administrator lowered the TUN device's MTU to 1400: the engine reads
// packets of at most 1400 - 28 + 21 = 1393 bytes, and the relay, told so,
// drops the replies between that and the default limit of 1493.
TEST(UdpgwSocks5Wire, RepliesFitTheEnginesOwnDeviceMtu) {
    struct Limit {
        Limit() { RelaySetUdpgwMaxPacket(udpgw_engine_max_packet(1400)); }
        ~Limit() { RelaySetUdpgwMaxPacket(0); }
    } limit;
    ASSERT_EQ(RelayGetUdpgwMaxPacket(), 1393);
    const std::vector<HostileCase> cases = {
        {"the largest the engine sends itself", kV4Head, 1372, true},
        {"a packet of exactly 1393 bytes", kV4Head, 1384, true},
        {"one byte more", kV4Head, 1385, false},
        {"a packet of exactly 1493 bytes", kV4Head, 1484, false},
        {"1393 bytes with the IPv6 address", kV6Head, 1372, true},
        {"IPv6, one byte more", kV6Head, 1373, false},
    };
    HostileReplies run;
    ASSERT_NO_FATAL_FAILURE(run.Open());
    run.Check(cases, 1393);
}

}  // namespace
