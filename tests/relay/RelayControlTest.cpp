#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "tests/relay/RecordingRouterMgr.h"
#include "tests/relay/RelayEnvironment.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/BoundedWait.h"

using namespace relaytest;

namespace {

// Nodes handed to the relay must outlive every connection that read them.
CNodeInfo* KeptNode(int type, const char* host, uint16_t port) {
    static std::vector<std::unique_ptr<CNodeInfo>> kept;  // never freed before exit
    kept.push_back(std::make_unique<CNodeInfo>());
    CNodeInfo* n = kept.back().get();
    n->type = type;
    n->host = host;
    n->port = port;
    return n;
}

void WaitForThreadCount(size_t n) {
    for (int i = 0; i < 1000 && RelayGetThreadCount() != n; ++i) usleep(10 * 1000);
}

TEST(RelayControl, SetCurrentNodeChecksCompleteness) {
    CNodeInfo* accepted = KeptNode(5, "192.0.2.1", 1080);
    ASSERT_EQ(RelaySetCurrentNode(accepted), 1);
    struct Case {
        int type;
        const char* host;
        uint16_t port;
        const char* password;
        const char* method;
        int result;
    };
    const Case cases[] = {
        {6, "h", 8388, "pw", "", 0},
        {6, "h", 8388, "", "aes-256-cfb", 0},
        {6, "h", 8388, "pw", "aes-256-cfb", 1},
        {5, "h", 1080, "", "", 1},
        {4, "", 1080, "", "", 0},
        {3, "h", 0, "", "", 0},
        {7, "h", 1, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CNodeInfo* n = KeptNode(c.type, c.host, c.port);
        n->password = c.password;
        n->method = c.method;
        ASSERT_EQ(RelaySetCurrentNode(accepted), 1);
        EXPECT_EQ(RelaySetCurrentNode(n), c.result);
        EXPECT_EQ(RelayGetCurrentNode(), c.result ? n : accepted);
    }
    EXPECT_EQ(RelaySetCurrentNode(nullptr), 0);
}

TEST(RelayControl, BypassRoutesThroughRouteManager) {
    RelaySetRouteManager(nullptr);
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.1"), 1);  // nothing is attempted without one
    RecordingRouterMgr mgr;
    RelaySetRouteManager(&mgr);
    RelayClearBypassRoutes();
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.1"), 0);

    RelayAddBypassRoute("198.51.100.1", false);
    RelayAddBypassRoute("198.51.100.1", false);  // already remembered
    mgr.hasRoute = 1;
    RelayAddBypassRoute("198.51.100.53", true);  // DNS host route already there
    mgr.hasRoute = 0;
    mgr.addResult = 0;
    RelayAddBypassRoute("198.51.100.9", false);  // failed: not remembered
    EXPECT_EQ(mgr.calls, (std::vector<std::string>{"add 198.51.100.1 255.255.255.255 1",
                                                   "has 198.51.100.53 255.255.255.255",
                                                   "add 198.51.100.9 255.255.255.255 1"}));
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.1"), 1);
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.53"), 1);
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.9"), 0);
    RelayClearBypassRoutes();
    EXPECT_EQ(RelayHasBypassRoute("198.51.100.1"), 0);
    RelaySetRouteManager(nullptr);
}

TEST(RelayControl, ConnectionCapRefusesThe502nd) {
    // Every held connection completes its CONNECT and then sits in its relay
    // loop, so its thread stays registered however slowly the others start.
    HoldingNode node;
    ASSERT_EQ(RelaySetCurrentNode(KeptNode(5, "127.0.0.1", node.Port())), 1);
    WaitForThreadCount(0);
    const Bytes hello = B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 5, 0, 80});
    std::vector<int> held;
    for (int i = 0; i < 501; ++i) {
        int c = ConnectLoopback(RelayPort());
        ASSERT_NE(c, -1);
        WriteAll(c, hello);
        held.push_back(c);
    }
    for (int c : held) ASSERT_EQ(ReadN(c, 12).size(), 12u);
    ASSERT_EQ(RelayGetThreadCount(), 501u);
    int extra = ConnectLoopback(RelayPort());
    ASSERT_NE(extra, -1);
    WriteAll(extra, B({5, 1, 0}));
    EXPECT_TRUE(ReadToEnd(extra, 3000).empty());  // closed without a byte
    close(extra);
    for (int c : held) close(c);
    WaitForThreadCount(0);
    int next = ConnectLoopback(RelayPort());
    WriteAll(next, B({5, 1, 0}));
    EXPECT_EQ(ReadN(next, 2), B({5, 0}));  // served again
    close(next);
}

// A disable returns once the connections it ends have ended, not after a
// fixed time; one that does not look at the flag (still waiting for its
// greeting) holds it only up to the bound.
TEST(RelayControl, DisableWaitsForItsLoopsWithinABound) {
    using Clock = std::chrono::steady_clock;
    constexpr long kDisableBoundMs = 500;  // RelayDisable's own bound
    auto msSince = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    HoldingNode node;
    ASSERT_EQ(RelaySetCurrentNode(KeptNode(5, "127.0.0.1", node.Port())), 1);
    WaitForThreadCount(0);

    RelayEnable();
    int looping = ConnectLoopback(RelayPort());
    ASSERT_NE(looping, -1);
    WriteAll(looping, B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 5, 0, 80}));
    ASSERT_EQ(ReadN(looping, 12).size(), 12u);  // in its relay loop now
    Clock::time_point start = Clock::now();
    RelayDisable();
    long waited = msSince(start);
    // Its loop ended before the disable returned: the relay's side is closed.
    pollfd ended{looping, POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(poll(&ended, 1, 0) == 1 && recv(looping, &byte, 1, MSG_DONTWAIT) == 0)
        << "the connection still runs after the disable returned";
    // Returned on the loop's end, not at its bound (500 ms, kDisableWaitMs):
    // how soon within it depends on the machine's load, not on the relay.
    EXPECT_LT(waited, kDisableBoundMs) << "waited " << waited << " ms: the disable ran out its bound";
    close(looping);

    RelayEnable();
    WaitForThreadCount(0);
    int silent = ConnectLoopback(RelayPort());
    ASSERT_NE(silent, -1);
    WaitForThreadCount(1);
    start = Clock::now();
    RelayDisable();
    waited = msSince(start);
    EXPECT_LT(waited, 2000) << "a connection that never looks at the flag held the disable";
    close(silent);
    RelayEnable();
}

// The udpgw loops wait for the run flag between their looks: a disable
// wakes such a wait at once, not at the end of its bound (a disconnect
// would otherwise wait that bound for every loop).
TEST(RelayControl, ADisableWakesAWaitForTheStopAtOnce) {
    using Clock = std::chrono::steady_clock;
    RelayEnable();
    EXPECT_FALSE(RelayWaitForStop(50)) << "a wait ended while the relay runs";
    std::promise<void> waiting;
    std::future<std::pair<bool, Clock::time_point>> woken = std::async(std::launch::async, [&] {
        waiting.set_value();
        bool stopped = RelayWaitForStop(15000);
        return std::make_pair(stopped, Clock::now());
    });
    ASSERT_TRUE(bounded::Ready(waiting.get_future(), std::chrono::seconds(10)))
        << bounded::RanOut("the waiter's thread to start", std::chrono::seconds(10));
    // The waiter is in its wait by now, or just before it, which its look
    // at the flag under the lock covers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point stoppedAt = Clock::now();
    RelayDisable();
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the wait was not woken by the disable";
    auto [stopped, at] = woken.get();
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(at - stoppedAt).count(), 2000);
    RelayEnable();
}

TEST(RelayControl, RestartSearchesPortsAndKeepsCredentials) {
    ASSERT_EQ(RelaySetCurrentNode(KeptNode(5, "127.0.0.1", ClosedPort())), 1);
    uint16_t port = RelayGetLocalPort();
    RelayStop();
    EXPECT_FALSE(RelayIsListening());
    EXPECT_EQ(ConnectLoopback(port), -1);  // the stop closed the port at once

    // Another listener on the port blocks the bind (SO_REUSEADDR: closed
    // connections of the old relay may linger on it).
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    ASSERT_EQ(RelayStart("user", "pass", port), 1);
    EXPECT_GT(RelayGetLocalPort(), port);
    EXPECT_LT(RelayGetLocalPort(), port + 100);
    close(blocker);

    auto greet = [] {
        int c = ConnectLoopback(RelayGetLocalPort());
        WriteAll(c, B({5, 1, 0}));
        Bytes r = ReadN(c, 2);
        close(c);
        return r;
    };
    EXPECT_EQ(greet(), B({5, 0xFF}));  // method 2 demanded
    RelayStop();
    ASSERT_EQ(RelayStart(nullptr, nullptr, 0), 1);
    EXPECT_EQ(greet(), B({5, 0xFF}));  // null keeps them
    RelayStop();

    // All 100 candidate ports taken: the start fails and nothing listens.
    // The block lies below the kernel's ephemeral range, so connections of
    // tests running beside this one cannot hold one of its ports; a block
    // with a port already taken is skipped, since the relay could get that
    // one with its SO_REUSEADDR bind.
    std::vector<int> blockers;
    uint16_t first = 0;
    for (uint16_t base = 20000; base < 32000 && first == 0; base += 100) {
        for (int i = 0; i < 100; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            a.sin_port = htons(uint16_t(base + i));
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(s);
                break;
            }
            blockers.push_back(s);
        }
        if (blockers.size() == 100) {
            first = base;
        } else {
            for (int s : blockers) close(s);
            blockers.clear();
        }
    }
    ASSERT_NE(first, 0);
    EXPECT_EQ(RelayStart(nullptr, nullptr, first), 0);
    EXPECT_FALSE(RelayIsListening());
    for (int s : blockers) close(s);

    ASSERT_EQ(RelayStart("", "", 0), 1);
    EXPECT_EQ(greet(), B({5, 0}));
}

}  // namespace
