/*
 * Tests platform::RecvExact on a connected Unix stream socket pair, one case for each way a read
 * can end: all bytes read, deadline passed, peer closed, or stop descriptor readable. Each case
 * checks the returned RecvEnd and the byte count written through the last argument.
 */
#include "platform/network/RecvExact.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Closes only descriptors still at or above zero, so a case that closes an end itself sets it to
// -1 first.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

using platform::RecvEnd;
using Clock = platform::RecvClock;

// Each way a read can end, and how many bytes arrived before it.
TEST(RecvExact, EndsWithAllBytesATimeOutAStopOrTheEndOfTheStream) {
    auto soon = [] { return Clock::now() + std::chrono::milliseconds(200); };
    char buf[8];
    // Starting at 99 shows that every call writes the count, even the stopped one that must report
    // 0.
    size_t got = 99;
    {
        Pair p;  // the bytes arrive in pieces, later
        std::thread writer([&] {
            for (const char* piece : {"abc", "defgh"}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_GT(write(p.fd[1], piece, strlen(piece)), 0);
            }
        });
        // With no deadline and no stop descriptor, the call must wait across both delayed writes
        // and gather 3 + 5 = 8 bytes.
        EXPECT_EQ(platform::RecvExact(p.fd[0], buf, 8, Clock::time_point::max(), -1, &got), RecvEnd::kDone);
        writer.join();
        EXPECT_EQ(got, 8u);
        EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    }
    {
        Pair p;
        ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
        // Only 3 of the 8 bytes arrive and the writer stays open, so the 200 ms deadline ends the
        // read.
        EXPECT_EQ(platform::RecvExact(p.fd[0], buf, 8, soon(), -1, &got), RecvEnd::kTimedOut);
        EXPECT_EQ(got, 3u);
    }
    {
        Pair p;
        ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
        close(p.fd[1]);
        p.fd[1] = -1;
        EXPECT_EQ(platform::RecvExact(p.fd[0], buf, 8, soon(), -1, &got), RecvEnd::kClosed);
        EXPECT_EQ(got, 2u);
    }
    {
        Pair p;
        // An eventfd created with count 1 is readable at once, so the read stops before taking any
        // byte.
        int stop = eventfd(1, EFD_CLOEXEC);
        EXPECT_EQ(platform::RecvExact(p.fd[0], buf, 8, Clock::time_point::max(), stop, &got),
                  RecvEnd::kStopped);
        EXPECT_EQ(got, 0u);
        close(stop);
    }
}

}  // namespace
