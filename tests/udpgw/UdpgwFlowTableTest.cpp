// The flow table of the udpgw base: idle expiry with an injected clock, the
// crowding rule with a recording route manager, and the reader's limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "foundation/Clock.h"
#include "node/NodeInfo.h"
#include "relay/IRouterMgr.h"
#include "relay/RelayControl.h"
#include "relay/S45CLient.h"
#include "relay/udpgw/S45TCPUDPMainLoop.h"
#include "relay/udpgw/TUNTAPProtoBase.h"
#include "tests/support/BoundedWait.h"
#include "tests/udpgw/UdpgwHarness.h"

using namespace udpgw_test;

namespace {

// The base with per-flow jobs that end at once: flows stay open with their
// sockets and frames stay queued, so the table can be watched alone.
class TableLoop : public CTUNTAPProtoBase {
public:
    using CTUNTAPProtoBase::CTUNTAPProtoBase;
    ~TableLoop() override { StopJobs(); }
    int WorkerBody(UdpgwFlow*, int kind) override {
        if (kind == 0) return RunReader(true);
        if (kind == 1) return RunWriter();
        return 0;
    }
    // What a per-flow job does with a finished reply frame.
    void PushReply(UdpgwFlow* flow, const Bytes& frame) {
        flow->QueueReply(frame.data(), int(frame.size()));
        m_replyEvent.Set();
    }
    // What a per-flow job does with a received datagram (payload from
    // 10.0.0.1:5000) when it cannot send the reply itself: framed and
    // queued for the writer.
    bool Reply(UdpgwFlow* flow, uint32_t gen, const std::string& payload) {
        uint16_t conid;
        if (!CurrentConid(flow, gen, conid)) return false;
        Bytes d = {1, 10, 0, 0, 1, 0x13, 0x88};
        d.insert(d.end(), payload.begin(), payload.end());
        ByteBuffer frame;
        if (!AppendReplyFrame(frame, conid, d.data(), int(d.size()))) return false;
        flow->QueueReply(frame.data(), int(frame.size()));
        SignalReply();
        return true;
    }
    uint64_t TakeSignals() { return m_replyEvent.Reset(); }
    // What a per-flow job does with the datagrams of one pass: one reply
    // frame each (from 10.0.0.1:5000), handed on together.
    void Deliver(UdpgwFlow* flow, uint32_t gen, const std::vector<std::string>& payloads) {
        uint16_t conid;
        ASSERT_TRUE(CurrentConid(flow, gen, conid));
        ByteBuffer frames;
        for (const std::string& p : payloads) {
            Bytes d = {1, 10, 0, 0, 1, 0x13, 0x88};
            d.insert(d.end(), p.begin(), p.end());
            ASSERT_TRUE(AppendReplyFrame(frames, conid, d.data(), int(d.size())));
        }
        DeliverReplies(&counted, flow, gen, frames);
        EXPECT_TRUE(frames.empty());
    }
    CNodeInfo counted;
};

class RecordingRoutes : public IRouterMgr {
public:
    int HasRouteA(const char*, const char*) override { return 0; }
    int AddRouteA(const char* destination, const char* mask, int32_t) override {
        std::lock_guard<std::mutex> lock(m);
        added.push_back(std::string(destination) + "/" + mask);
        return 1;
    }
    std::mutex m;
    std::vector<std::string> added;
};

struct TableFixture : ::testing::Test {
    void SetUp() override {
        RelayEnable();
        loop.node = &node;
    }
    void Feed(uint8_t flags, uint16_t conid, const char* ip, uint16_t port) {
        Bytes f = MakeFrame(flags, conid, ip, port, "x");
        ASSERT_EQ(loop.HandleFrames(f.data(), int(f.size())), int(f.size()));
    }
    // Reads what flows 1..flows were sent, each payload(0..each-1) in turn,
    // until every frame came or the engine side ends.
    void ExpectEveryFlowInOrder(int flows, int each, const std::function<std::string(int)>& payload) {
        std::vector<int> next(size_t(flows) + 1, 0);
        int got = 0;
        Frame fr;
        while (got < flows * each && engine.Read(fr)) {
            ASSERT_GE(fr.conid, 1);
            ASSERT_LE(fr.conid, flows);
            ASSERT_EQ(fr.payload, payload(next[fr.conid])) << "flow " << fr.conid;
            ++next[fr.conid];
            ++got;
        }
        EXPECT_EQ(got, flows * each);
    }
    CNodeInfo node;
    EngineSide engine;
    CS45CLient client{engine.LoopEnd(), nullptr, nullptr};
    TableLoop loop{&client};
    // The loop's clock in seconds.
    struct Seconds {
        ScopedClockForTesting clock{1000 * 1000};
        Seconds& operator=(int64_t s) {
            clock.SetMonotonicMs(s * 1000);
            return *this;
        }
    } now;
};

TEST_F(TableFixture, IdleFlowsExpireAfterTheirLimit) {
    Feed(0, 1, "10.0.0.1", 53);    // DNS: 20 s
    Feed(0, 2, "10.0.0.1", 5000);  // other: 60 s
    Feed(0, 3, "10.0.0.2", 5000);  // keeps sending, never receives
    ASSERT_EQ(loop.OpenFlowCount(), 3u);

    now = 1019;
    loop.ExpireIdleFlows();
    EXPECT_EQ(loop.OpenFlowCount(), 3u);
    now = 1020;
    loop.ExpireIdleFlows();
    EXPECT_EQ(loop.OpenFlowCount(), 2u) << "the DNS flow goes at 20 s";

    now = 1050;
    Feed(0, 3, "10.0.0.2", 5000);  // queued, but nothing takes it: stamp by hand
    UdpgwFlow* sender = nullptr;
    loop.GetOrCreateFlow(
        0, 3,
        [] {
            BAddr a;
            BAddr_InitIPv4(&a, htonl(0x0A000002), htons(5000));
            return a;
        }(),
        &sender, 2);
    ASSERT_NE(sender, nullptr);
    sender->TouchSend(1050);
    now = 1059;
    loop.ExpireIdleFlows();
    EXPECT_EQ(loop.OpenFlowCount(), 2u);
    now = 1060;
    loop.ExpireIdleFlows();
    EXPECT_EQ(loop.OpenFlowCount(), 0u) << "sending alone does not keep a flow";
}

TEST_F(TableFixture, ExpiryRunsWithoutRepliesFromTheWriter) {
    std::thread runner([this] { loop.Run(); });
    Bytes f = MakeFrame(0, 1, "10.0.0.1", 5000, "x");
    engine.Send(f);
    for (int i = 0; i < 500 && loop.OpenFlowCount() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(loop.OpenFlowCount(), 1u);
    now = 1061;  // no reply ever arrives: the writer's idle pass must expire it
    for (int i = 0; i < 500 && loop.OpenFlowCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(loop.OpenFlowCount(), 0u);
    engine.Close();
    runner.join();
}

TEST_F(TableFixture, ShortSendOfRepliesEndsTheLoop) {
    // The engine stops reading: replies can only partly go out, and a frame
    // cut in half would desynchronise the stream for good. The replies are
    // queued both before the loop's threads run (their wake-up comes first)
    // and while the writer waits.
    int small = 4096;
    setsockopt(engine.LoopEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(engine.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Feed(0, 1, "10.0.0.1", 5000);
    UdpgwFlow* flow = nullptr;
    BAddr dest;
    BAddr_InitIPv4(&dest, htonl(0x0A000001), htons(5000));
    loop.GetOrCreateFlow(0, 1, dest, &flow, 2);
    ASSERT_NE(flow, nullptr);
    Bytes reply = MakeFrame(0, 1, "10.0.0.1", 5000, std::string(60000, 'r'));
    for (int i = 0; i < 4; ++i) loop.PushReply(flow, reply);
    std::atomic<bool> done{false};
    std::thread runner([&] {
        loop.Run();
        done = true;
    });
    for (int i = 0; i < 4; ++i) loop.PushReply(flow, reply);
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "the writer must end the loop after a short send";
    engine.Close();
    runner.join();
}

UdpgwFlow* OpenFlow(TableLoop& loop, uint16_t conid) {
    BAddr dest;
    BAddr_InitIPv4(&dest, htonl(0x0A000001), htons(5000));
    UdpgwFlow* flow = nullptr;
    loop.GetOrCreateFlow(0, conid, dest, &flow, 2);
    return flow;
}

// Replies signal the writer only when they find nothing pending: a burst
// costs one wake-up, and once the writer took the queues the next reply
// signals again, so none waits for a wake-up that never comes.
TEST_F(TableFixture, RepliesSignalTheWriterWhenItsQueueFills) {
    UdpgwFlow* flow = OpenFlow(loop, 1);
    ASSERT_NE(flow, nullptr);
    uint32_t gen = flow->generation.load();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(loop.Reply(flow, gen, std::to_string(i)));
    EXPECT_EQ(loop.TakeSignals(), 1u);
    ASSERT_GT(loop.TakeAndSendReplies(), 0);
    for (int i = 0; i < 100; ++i) {
        Frame f;
        ASSERT_TRUE(engine.Read(f));
        EXPECT_EQ(f.conid, 1);
        EXPECT_EQ(f.payload, std::to_string(i));
    }
    ASSERT_TRUE(loop.Reply(flow, gen, "after"));
    EXPECT_EQ(loop.TakeSignals(), 1u) << "the writer took the queues: a new reply signals";
    ASSERT_TRUE(loop.Reply(flow, gen, "again"));
    EXPECT_EQ(loop.TakeSignals(), 0u) << "still pending: no second signal";
}

// Jobs of several flows queue replies while the writer runs: every reply
// reaches the engine, each flow's in the order it was queued.
TEST_F(TableFixture, RepliesOfManyFlowsArriveAllAndInOrder) {
    constexpr int kFlows = 4, kEach = 3000;
    std::vector<UdpgwFlow*> flows;
    for (int c = 0; c < kFlows; ++c) flows.push_back(OpenFlow(loop, uint16_t(c + 1)));
    for (UdpgwFlow* f : flows) ASSERT_NE(f, nullptr);
    std::thread runner([this] { loop.Run(); });
    std::vector<std::thread> jobs;
    for (UdpgwFlow* f : flows) {
        jobs.emplace_back([this, f] {
            uint32_t gen = f->generation.load();
            for (int i = 0; i < kEach; ++i) {
                loop.Reply(f, gen, std::to_string(i));
                if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ExpectEveryFlowInOrder(kFlows, kEach, [](int i) { return std::to_string(i); });
    for (auto& j : jobs) j.join();
    engine.Close();
    runner.join();
}

// A job whose replies find the local socket free sends them itself: the
// writer is not woken for them.
TEST_F(TableFixture, ALoneJobSendsItsRepliesWithoutTheWriter) {
    UdpgwFlow* flow = OpenFlow(loop, 7);
    ASSERT_NE(flow, nullptr);
    loop.Deliver(flow, flow->generation.load(), {"a", "bb", ""});
    EXPECT_EQ(loop.TakeSignals(), 0u);
    for (const char* want : {"a", "bb", ""}) {
        Frame f;
        ASSERT_TRUE(engine.Read(f, 1000));
        EXPECT_EQ(f.conid, 7);
        EXPECT_EQ(f.flags, 0);
        EXPECT_EQ(f.port, 5000);
        EXPECT_EQ(f.payload, want);
    }
    EXPECT_EQ(loop.counted.receivedBytes.load(), 36.0) << "whole frames counted as received";
}

// A batch the local socket takes only in part: the job leaves the rest to
// the writer, which sends it before any other reply, so no frame is cut.
TEST_F(TableFixture, ACutBatchIsFinishedBeforeAnyOtherReply) {
    int small = 8192;
    setsockopt(engine.LoopEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(engine.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    UdpgwFlow* a = OpenFlow(loop, 1);
    UdpgwFlow* b = OpenFlow(loop, 2);
    ASSERT_TRUE(a && b);
    std::vector<std::string> big;
    for (int i = 0; i < 40; ++i) big.push_back(std::to_string(i) + std::string(1400, 'a'));
    loop.Deliver(a, a->generation.load(), big);
    EXPECT_EQ(loop.TakeSignals(), 1u) << "the rest waits for the writer";
    loop.Deliver(b, b->generation.load(), {"b0"});
    loop.Deliver(a, a->generation.load(), {"40"});
    std::vector<std::pair<int, std::string>> got;
    std::thread reader([&] {
        Frame f;
        while (got.size() < 42 && engine.Read(f)) got.emplace_back(f.conid, f.payload);
    });
    // The cut batch's rest, then what was queued behind it; then nothing.
    EXPECT_GT(loop.TakeAndSendReplies(), 0);
    EXPECT_EQ(loop.TakeAndSendReplies(), 0);
    reader.join();
    ASSERT_EQ(got.size(), 42u);
    int nextA = 0;
    for (auto& [conid, payload] : got) {
        if (conid == 2) {
            EXPECT_EQ(payload, "b0");
        } else {
            ASSERT_EQ(conid, 1);
            std::string want = nextA < 40 ? big[size_t(nextA)] : "40";
            EXPECT_EQ(payload, want);
            ++nextA;
        }
    }
    EXPECT_EQ(nextA, 41);
}

// Jobs hand on batches while the engine reads slowly through small socket
// buffers, so most wait for the writer behind earlier ones. Every frame
// arrives whole, once, and each flow's in order.
TEST_F(TableFixture, RepliesSentByJobsAndWriterArriveWholeAndInOrder) {
    int small = 8192;
    setsockopt(engine.LoopEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(engine.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    constexpr int kFlows = 4, kEach = 2000;
    std::vector<UdpgwFlow*> flows;
    for (int c = 0; c < kFlows; ++c) flows.push_back(OpenFlow(loop, uint16_t(c + 1)));
    for (UdpgwFlow* f : flows) ASSERT_NE(f, nullptr);
    std::thread runner([this] { loop.Run(); });
    // Up to the largest the engine takes in one frame (1484 bytes from an
    // IPv4 address).
    auto payload = [](int i) { return std::to_string(i) + std::string(size_t(i * 37 % 1480), 'p'); };
    std::vector<std::thread> jobs;
    for (UdpgwFlow* f : flows) {
        jobs.emplace_back([&, f] {
            uint32_t gen = f->generation.load();
            for (int i = 0; i < kEach;) {
                std::vector<std::string> batch;
                for (int k = 0; k < 1 + i % 20 && i < kEach; ++k) batch.push_back(payload(i++));
                loop.Deliver(f, gen, batch);
            }
        });
    }
    ExpectEveryFlowInOrder(kFlows, kEach, payload);
    for (auto& j : jobs) j.join();
    engine.Close();
    runner.join();
}

TEST(UdpgwThreads, ThreadLimitRefusesOnlyThatConnection) {
    // RLIMIT_NPROC binds only an unprivileged user, so a forked child takes
    // a uid nobody uses and a low limit of its own; the machine's stay.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        uid_t uid = 0;
        for (uid_t u = 61000 + uid_t(getpid() % 2000); u < 65000 && !uid; ++u)
            if (!getpwuid(u)) uid = u;
        rlimit low{30, 400};
        if (!uid || setrlimit(RLIMIT_NPROC, &low) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(10);
        RelayEnable();
        CNodeInfo node;
        {
            EngineSide engine;
            CS45CLient client{engine.LoopEnd(), nullptr, nullptr};
            TableLoop refused{&client};
            refused.node = &node;
            if (refused.Run() != 0) _exit(11);
        }
        // The next connection, once threads are free again, is served.
        rlimit more{400, 400};
        if (setrlimit(RLIMIT_NPROC, &more) != 0) _exit(12);
        EngineSide engine;
        CS45CLient client{engine.LoopEnd(), nullptr, nullptr};
        TableLoop served{&client};
        served.node = &node;
        int result = -1;
        std::thread runner([&] { result = served.Run(); });
        Bytes f = MakeFrame(0, 1, "10.0.0.1", 5000, "x");
        engine.Send(f);
        for (int i = 0; i < 500 && served.OpenFlowCount() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool opened = served.OpenFlowCount() == 1;
        engine.Close();
        runner.join();
        _exit(opened && result == 1 ? 0 : 13);
    }
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(pid, &status, std::chrono::seconds(60)))
        << bounded::RanOut("the child in its own namespace", std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TableFixture, CrowdedDestinationGetsOneHostRoute) {
    RecordingRoutes routes;
    RelayClearBypassRoutes();
    RelaySetRouteManager(&routes);
    uint16_t conid = 1;
    for (int i = 0; i < 150; ++i) Feed(0, conid++, "10.1.2.3", 5000);
    for (int i = 0; i < 149; ++i) Feed(0, conid++, ("10.9.0." + std::to_string(i)).c_str(), 5000);
    EXPECT_EQ(loop.OpenFlowCount(), 299u);
    EXPECT_TRUE(routes.added.empty()) << "fewer than 300 open flows";

    Feed(0, conid++, "10.1.2.3", 5000);
    Feed(0, conid++, "10.1.2.3", 5000);
    Feed(0, conid++, "10.9.0.1", 5000);
    for (int i = 0; i < 3; ++i) Feed(UDPGW_CLIENT_FLAG_IPV6, conid++, "2001:db8::1", 5000);
    EXPECT_EQ(routes.added, std::vector<std::string>{"10.1.2.3/255.255.255.255"});
    RelaySetRouteManager(nullptr);
    RelayClearBypassRoutes();
}

TEST_F(TableFixture, FramesThatCarryNoDatagramOpenNothing) {
    Bytes keepalive(udpgw_keepalive_frame, udpgw_keepalive_frame + UDPGW_KEEPALIVE_FRAME_LEN);
    Bytes tooShort = {2, 0, 0, 1};  // length 2: below the header
    Bytes shortV4 = MakeFrame(0, 9, "10.0.0.1", 1, "");
    shortV4.pop_back();  // 8 bytes after the length: no room for the port
    bo_write_le16(shortV4.data(), uint16_t(shortV4.size() - 2));
    for (const Bytes* f : {&keepalive, &tooShort, &shortV4})
        EXPECT_EQ(loop.HandleFrames(f->data(), int(f->size())), int(f->size()));
    Bytes partial = MakeFrame(0, 9, "10.0.0.1", 1, "abc");
    EXPECT_EQ(loop.HandleFrames(partial.data(), int(partial.size()) - 1), 0) << "waits for the rest";
    EXPECT_EQ(loop.FlowCount(), 0u);
    // An empty payload is still a datagram.
    Feed(0, 9, "10.0.0.1", 1);
    EXPECT_EQ(loop.FlowCount(), 1u);
}

// One read of frames for several flows: each flow's frames are queued in
// their order (consecutive ones together), and a frame that moves a conid
// to another destination re-opens its flow with only the frames from there
// on.
TEST_F(TableFixture, FramesOfOneReadQueueInOrderPerFlow) {
    auto payloads = [&](uint16_t conid, uint32_t ip) {
        BAddr dest;
        BAddr_InitIPv4(&dest, htonl(ip), htons(5000));
        UdpgwFlow* flow = nullptr;
        loop.GetOrCreateFlow(0, conid, dest, &flow, 2);
        std::vector<std::string> got;
        if (!flow) return got;
        UdpgwQueue taken;
        flow->TakeSendQueue(taken);
        ForEachFrame(taken, [&](uint8_t* f, int length) {
            got.emplace_back(reinterpret_cast<char*>(f) + 11, size_t(length - 11));
            return true;
        });
        FreeQueueItems(taken);
        return got;
    };
    auto read = [&](std::vector<std::tuple<uint16_t, const char*, const char*>> frames) {
        Bytes all;
        for (auto& [conid, ip, p] : frames) {
            Bytes f = MakeFrame(0, conid, ip, 5000, p);
            all.insert(all.end(), f.begin(), f.end());
        }
        ASSERT_EQ(loop.HandleFrames(all.data(), int(all.size())), int(all.size()));
    };
    read({{1, "10.0.0.1", "a1"},
          {1, "10.0.0.1", "a2"},
          {2, "10.0.0.2", "b1"},
          {1, "10.0.0.1", "a3"},
          {1, "10.0.0.1", "a4"},
          {2, "10.0.0.2", "b2"}});
    EXPECT_EQ(payloads(1, 0x0A000001), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
    EXPECT_EQ(payloads(2, 0x0A000002), (std::vector<std::string>{"b1", "b2"}));
    read({{1, "10.0.0.1", "a5"}, {1, "10.0.0.9", "c1"}, {1, "10.0.0.9", "c2"}});
    EXPECT_EQ(payloads(1, 0x0A000009), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(loop.OpenFlowCount(), 2u);
}

// A frame landing in an empty send queue wakes the flow's job; frames that
// join a queue not yet taken ride on that wake-up, and none is left queued
// without one pending.
TEST(UdpgwFlowWake, FirstFrameOfABatchWakesTheJob) {
    CNodeInfo node;
    UdpgwFlow flow(&node);
    flow.closed = 0;
    auto pending = [&] {
        pollfd p{flow.wakeFd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    ASSERT_NE(flow.wakeFd, -1);
    EXPECT_FALSE(pending());
    Bytes f = MakeFrame(0, 1, "10.0.0.1", 53, "q");
    flow.QueueDatagram(f.data(), int(f.size()));
    EXPECT_TRUE(pending());
    flow.DrainWake();
    EXPECT_FALSE(pending());
    flow.QueueDatagram(f.data(), int(f.size()));
    EXPECT_FALSE(pending()) << "the queue was not empty: the job takes both together";
    UdpgwQueue taken;
    EXPECT_EQ(flow.TakeSendQueue(taken), 2);
    FreeQueueItems(taken);
    flow.QueueDatagram(f.data(), int(f.size()));
    EXPECT_TRUE(pending());
}

TEST(UdpgwReader, FrameLargerThanTheFixedBufferEndsTheLoop) {
    RelayEnable();
    CNodeInfo node;
    EngineSide engine;
    CS45CLient client(engine.LoopEnd(), nullptr, nullptr);
    client.SetNode(&node);
    CS45TCPUDPMainLoop loop(&client);
    loop.node = &node;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        loop.Run();
        done = true;
    });
    Bytes big(2 + 65535, 0);
    bo_write_le16(big.data(), 65535);
    engine.Send(big);  // the engine side stays open: only the size can end it
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done);
    engine.Close();
    runner.join();
}

TEST(UdpgwAddress, HelpersOnAllTypes) {
    BAddr none, v4, v4b, v6;
    BAddr_InitNone(&none);
    BAddr_InitIPv4(&v4, htonl(0x01020304), htons(53));
    BAddr_InitIPv4(&v4b, htonl(0x01020304), htons(54));
    uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    BAddr_InitIPv6(&v6, ip6, htons(53));
    char text[40];
    EXPECT_STREQ(FormatIpAddress(v4, text), "1.2.3.4");
    EXPECT_STREQ(FormatIpAddress(v6, text), "2001:db8:0:0:0:0:0:1234");
    EXPECT_STREQ(FormatIpAddress(none, text), "(none)");
    EXPECT_TRUE(IsDnsDestination(v4));
    EXPECT_TRUE(IsDnsDestination(v6));
    EXPECT_FALSE(IsDnsDestination(v4b));
    EXPECT_FALSE(IsDnsDestination(none));
    EXPECT_FALSE(BAddrEqual(none, none));
    EXPECT_FALSE(BAddrEqual(v4, v4b));
    EXPECT_TRUE(BAddrEqual(v6, v6));
}

}  // namespace
