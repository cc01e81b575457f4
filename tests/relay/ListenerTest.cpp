// Connection threads of the listener: threads whose connection ended serve
// the next ones (no thread per connection), and stopping the listener ends
// the threads that wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "foundation/FreePortSearch.h"
#include "relay/Listener.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

std::mutex g_lock;
std::set<pid_t> g_servedBy;

void RecordingConnection(int sock) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_servedBy.insert(gettid());
    }
    close(sock);
}

bool ThreadExists(pid_t tid) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// A joined thread's entry leaves /proc a moment after the join returns (the
// kernel wakes the joiner before it reaps the task), so look for a while.
bool ThreadGoneWithin(pid_t tid, int ms) {
    for (int w = 0; w < ms / 10; ++w) {
        if (!ThreadExists(tid)) return true;
        usleep(10 * 1000);
    }
    return !ThreadExists(tid);
}

bool WaitingWithin(CListener& listener, size_t count, int ms) {
    for (int w = 0; w < ms / 10; ++w) {
        if (listener.WaitingThreads() >= count) return true;
        usleep(10 * 1000);
    }
    return listener.WaitingThreads() >= count;
}

std::atomic<bool> g_holdNext{false};
std::atomic<bool> g_released{false};

// Says "s" at once; the connection taken while g_holdNext is set then
// stays until g_released.
void HoldingConnection(int sock) {
    relaytest::WriteAll(sock, relaytest::Str("s"));
    if (g_holdNext.exchange(false))
        while (!g_released.load()) usleep(1000);
    close(sock);
}

// The thread that takes the only waiting thread's place starts another
// before it serves: a connection never waits for the one before it to end.
TEST(Listener, AConnectionIsServedWhileTheOneBeforeItRuns) {
    g_holdNext = true;
    g_released = false;
    CListener listener;
    uint16_t port = listener.Listen(FindFreeTcpPort());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.Start(HoldingConnection));
    int first = relaytest::ConnectLoopback(port);
    ASSERT_NE(first, -1);
    ASSERT_EQ(relaytest::ReadN(first, 1), relaytest::Str("s"));
    int second = relaytest::ConnectLoopback(port);
    ASSERT_NE(second, -1);
    EXPECT_EQ(relaytest::ReadToEnd(second), relaytest::Str("s"))
        << "the second connection waited for the first: no second thread started";
    g_released = true;
    EXPECT_EQ(relaytest::ReadToEnd(first), relaytest::Bytes{});
    close(first);
    close(second);
    listener.Stop();
}

TEST(Listener, ThreadsServeOneConnectionAfterAnotherAndStopEndsThem) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_servedBy.clear();
    }
    CListener listener;
    uint16_t port = listener.Listen(FindFreeTcpPort());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.Start(RecordingConnection));
    constexpr int kConnections = 40;
    for (int i = 0; i < kConnections; ++i) {
        int c = relaytest::ConnectLoopback(port);
        ASSERT_NE(c, -1);
        EXPECT_TRUE(relaytest::ReadToEnd(c).empty());
        close(c);
        // The client sees the close before its thread is back in accept; the
        // next connection finds it waiting only once it is.
        ASSERT_TRUE(WaitingWithin(listener, 2, 5000)) << "no thread went back to wait";
    }
    std::set<pid_t> threads;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        threads = g_servedBy;
    }
    // One client at a time, each after the last one's thread waits again:
    // the thread that served and the one it started are all there is. Which
    // of the two the kernel hands each connection is its own choice.
    EXPECT_LE(threads.size(), 2u) << "connections got threads of their own";
    for (int w = 0; w < 500 && CListener::ThreadCount() != 0; ++w) usleep(10 * 1000);
    EXPECT_EQ(CListener::ThreadCount(), 0u);
    EXPECT_GE(listener.WaitingThreads(), 1u);

    listener.Stop();
    EXPECT_EQ(listener.WaitingThreads(), 0u);
    EXPECT_EQ(relaytest::ConnectLoopback(port), -1) << "the stop closed the port";
    for (pid_t tid : threads)
        EXPECT_TRUE(ThreadGoneWithin(tid, 2000)) << "thread " << tid << " outlived the stop";
}

}  // namespace
