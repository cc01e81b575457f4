// The completion layer's guarantees, against real sockets and threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/network/CompletionPort.h"

namespace {

class CompletionPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CompletionPort_Init(&port));
        for (auto& p : pairs) {
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, p));
        }
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(CompletionHandle_Init(&handles[i], &port, pairs[i][0], 1));
            CompletionOp_Init(&ops[i]);
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++) {
            CompletionHandle_Free(&handles[i]);
            close(pairs[i][0]);
            close(pairs[i][1]);
        }
        CompletionPort_Free(&port);
    }
    void Feed(int i, const char* text) { ASSERT_GT(write(pairs[i][1], text, strlen(text)), 0); }
    // Waits without a limit, as the reactor does. A wait still blocked after
    // five seconds gets a post from another thread, so that a lost wake-up
    // shows as that completion (1) instead of hanging the test.
    int WaitWithRescue() {
        std::atomic<bool> done{false};
        CompletionOp rescue;
        CompletionOp_Init(&rescue);
        std::thread rescuer([&] {
            for (int i = 0; i < 500 && !done; i++) {
                usleep(10000);
            }
            if (!done) {
                CompletionPort_Post(&port, &rescue, 0);
            }
        });
        CompletionOp* op = nullptr;
        int r = CompletionPort_Wait(&port, -1, &op);
        done = true;
        rescuer.join();
        CompletionPort_Cancel(&rescue);
        return r;
    }

    CompletionPort port;
    int pairs[3][2];
    CompletionHandle handles[3];
    CompletionOp ops[3];
    char bufs[3][64];
};

TEST_F(CompletionPortTest, EachOperationCompletesExactlyOnceThroughTheWait) {
    // One that finishes at once and one that has to wait for data.
    Feed(0, "now");
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[0], &ops[0], bufs[0], sizeof(bufs[0])));
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[1], &ops[1], bufs[1], sizeof(bufs[1])));
    EXPECT_EQ(COMPLETION_OP_QUEUED, ops[0].state);  // finished, but not handed out yet
    Feed(1, "later");

    CompletionOp* got[2] = {};
    ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &got[0]));
    ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &got[1]));
    EXPECT_EQ(&ops[0], got[0]);
    EXPECT_EQ(&ops[1], got[1]);
    EXPECT_EQ(3u, ops[0].bytes);
    EXPECT_EQ(5u, ops[1].bytes);
    EXPECT_TRUE(ops[1].succeeded);

    CompletionOp* extra = nullptr;
    EXPECT_EQ(0, CompletionPort_Wait(&port, 30, &extra));
}

TEST_F(CompletionPortTest, CompletionsComeOutInFinishingOrder) {
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(CompletionHandle_StartRead(&handles[i], &ops[i], bufs[i], sizeof(bufs[i])));
    }
    CompletionOp posted;
    CompletionOp_Init(&posted);
    Feed(2, "c");
    CompletionPort_Post(&port, &posted, 7);
    Feed(0, "a");
    Feed(1, "b");

    std::vector<CompletionOp*> order;
    for (int i = 0; i < 4; i++) {
        CompletionOp* op;
        ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &op));
        order.push_back(op);
    }
    // Readiness of the armed reads is only seen inside the wait, after the
    // post that was already queued.
    EXPECT_EQ(&posted, order[0]);
    EXPECT_EQ((std::vector<CompletionOp*>{&posted, &ops[2], &ops[0], &ops[1]}), order);
    EXPECT_EQ(7u, posted.bytes);
}

TEST_F(CompletionPortTest, AReadThatWaitsIsNotStarvedByReadsThatCompleteAtOnce) {
    // Reads 0 and 2 always find data, so the queue never empties; read 1
    // must wait for its data. A wake-up given meanwhile is still owed once
    // the queue has drained.
    std::string plenty(4096, 'x');
    Feed(0, plenty.c_str());
    Feed(2, plenty.c_str());
    CompletionPort_Wake(&port);
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[0], &ops[0], bufs[0], 1));
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[2], &ops[2], bufs[2], 1));
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[1], &ops[1], bufs[1], sizeof(bufs[1])));
    Feed(1, "late");

    int waits = 0;
    CompletionOp* before = nullptr;
    CompletionOp* ahead = nullptr;  // the busy read queued when read 1 was found ready
    for (CompletionOp* op = nullptr; op != &ops[1] && waits < 1000; waits++) {
        before = op;
        bool armed = ops[1].state == COMPLETION_OP_ARMED;
        ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &op));
        if (armed && ops[1].state == COMPLETION_OP_QUEUED) {
            ahead = op == &ops[0] ? &ops[2] : &ops[0];
        }
        if (op != &ops[1]) {
            int i = op == &ops[0] ? 0 : 2;
            ASSERT_TRUE(CompletionHandle_StartRead(&handles[i], &ops[i], bufs[i], 1));
        }
    }
    EXPECT_LE(waits, 2 * COMPLETION_PORT_LOOK_EVERY)
        << "the waiting read came out after " << waits << " waits";
    EXPECT_EQ(4u, ops[1].bytes);
    // Found ready behind what was already queued, not ahead of it.
    EXPECT_EQ(ahead, before);

    for (int i : {0, 2}) {
        CompletionPort_Cancel(&ops[i]);
    }
    EXPECT_EQ(-1, WaitWithRescue());
}

TEST_F(CompletionPortTest, CancelTakesEffectAtOnceAndNothingCompletesLater) {
    // Armed, then cancelled: data arriving afterwards stays in the socket.
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[0], &ops[0], bufs[0], sizeof(bufs[0])));
    CompletionPort_Cancel(&ops[0]);
    Feed(0, "x");
    // Finished at once (queued), then cancelled before the wait.
    Feed(1, "y");
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[1], &ops[1], bufs[1], sizeof(bufs[1])));
    CompletionPort_Cancel(&ops[1]);
    // Posted, then cancelled.
    CompletionOp posted;
    CompletionOp_Init(&posted);
    CompletionPort_Post(&port, &posted, 0);
    CompletionPort_Cancel(&posted);

    CompletionOp* op = nullptr;
    EXPECT_EQ(0, CompletionPort_Wait(&port, 50, &op));
    EXPECT_EQ(COMPLETION_OP_IDLE, ops[0].state);
    char c;
    EXPECT_EQ(1, read(pairs[0][0], &c, 1));  // the cancelled read took nothing
}

TEST_F(CompletionPortTest, PostFromAnotherThreadWakesAnUnboundedWait) {
    CompletionOp posted;
    CompletionOp_Init(&posted);
    std::thread poster([&] {
        usleep(20000);
        CompletionPort_Post(&port, &posted, 1);
    });
    CompletionOp* op = nullptr;
    EXPECT_EQ(1, CompletionPort_Wait(&port, -1, &op));
    EXPECT_EQ(&posted, op);
    poster.join();

    std::thread waker([&] {
        usleep(20000);
        CompletionPort_Wake(&port);
    });
    EXPECT_EQ(-1, CompletionPort_Wait(&port, -1, &op));
    waker.join();
}

TEST_F(CompletionPortTest, AWakeUpSeenTogetherWithACompletionEndsTheNextWait) {
    // The read's data and the wake-up are both there before the wait asks
    // epoll, so one answer carries them both.
    ASSERT_TRUE(CompletionHandle_StartRead(&handles[0], &ops[0], bufs[0], sizeof(bufs[0])));
    Feed(0, "x");
    CompletionPort_Wake(&port);
    CompletionOp* op = nullptr;
    ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &op));
    EXPECT_EQ(&ops[0], op);
    EXPECT_EQ(-1, WaitWithRescue()) << "the wake-up was lost";
}

TEST_F(CompletionPortTest, ConnectToAClosedPortCompletesAsFailed) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, (sockaddr*)&a, sizeof(a)));
    socklen_t al = sizeof(a);
    getsockname(listener, (sockaddr*)&a, &al);
    close(listener);  // nothing listens on this port now

    int s = socket(AF_INET, SOCK_STREAM, 0);
    CompletionHandle h;
    ASSERT_TRUE(CompletionHandle_Init(&h, &port, s, 1));
    CompletionOp op;
    CompletionOp_Init(&op);
    if (CompletionHandle_StartConnect(&h, &op, (sockaddr*)&a, sizeof(a))) {
        CompletionOp* got;
        ASSERT_EQ(1, CompletionPort_Wait(&port, 1000, &got));
        EXPECT_EQ(&op, got);
        EXPECT_FALSE(op.succeeded);
        EXPECT_EQ(ECONNREFUSED, op.error);
    }
    CompletionHandle_Free(&h);
    close(s);
}

TEST_F(CompletionPortTest, DescriptorsAreCloseOnExec) {
    EXPECT_TRUE(fcntl(port.epfd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(port.evfd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(pairs[0][0], F_GETFD) & FD_CLOEXEC);
}

}  // namespace
