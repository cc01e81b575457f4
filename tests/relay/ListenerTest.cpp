// Connection threads of the listener: a thread whose connection ended
// serves the next one, and stopping the listener ends the parked threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "foundation/FreePortSearch.h"
#include "relay/Listener.h"
#include "tests/relay/RelayTestSupport.h"

namespace {

std::atomic<pid_t> g_servedBy{0};

void RecordingConnection(int sock) {
    g_servedBy.store(gettid());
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

TEST(Listener, AParkedThreadServesTheNextConnectionAndStopEndsIt) {
    CListener listener;
    uint16_t port = listener.Listen(FindFreeTcpPort());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.Start(RecordingConnection));
    pid_t first = 0;
    for (int i = 0; i < 3; ++i) {
        int c = relaytest::ConnectLoopback(port);
        ASSERT_NE(c, -1);
        EXPECT_TRUE(relaytest::ReadToEnd(c).empty());
        close(c);
        // The thread parks only after it unregistered the connection.
        for (int w = 0; w < 500 && CListener::ThreadCount() != 0; ++w) usleep(10 * 1000);
        usleep(20 * 1000);
        if (i == 0)
            first = g_servedBy.load();
        else
            EXPECT_EQ(g_servedBy.load(), first) << "connection " << i << " got a thread of its own";
    }
    ASSERT_TRUE(ThreadExists(first));
    // Let the last connection's thread reach its parking place, so that the
    // stop (not the end of a task) is what ends it.
    usleep(100 * 1000);
    listener.Stop();
    EXPECT_TRUE(ThreadGoneWithin(first, 2000)) << "the parked thread was ended by the stop";
}

}  // namespace
