// Reactor ordering: newest job first, then expired timers, then completions
// in finishing order; timers; synchronize marks; teardown of live objects.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/system/BReactor.h"
#include "foundation/Clock.h"

using enginetest::ReactorFixture;

namespace {

struct Recorder {
    std::string trace;
    BReactor* reactor = nullptr;
};

struct Named {
    Recorder* rec;
    char name;
};

void record(void* user) {
    Named* n = (Named*)user;
    n->rec->trace += n->name;
}

class BReactorTest : public ReactorFixture {};

TEST_F(BReactorTest, JobsRunNewestFirstAndBeforeTimersAndCompletions) {
    Recorder rec;
    Named a{&rec, 'a'}, b{&rec, 'b'}, c{&rec, 'c'}, t{&rec, 'T'}, io{&rec, 'I'};
    BPending ja, jb, jc;
    BPending_Init(&ja, BReactor_PendingGroup(&reactor), record, &a);
    BPending_Init(&jb, BReactor_PendingGroup(&reactor), record, &b);
    BPending_Init(&jc, BReactor_PendingGroup(&reactor), record, &c);

    BReactorIOCPOverlapped olap;
    BReactorIOCPOverlapped_Init(&olap, &reactor, &io, [](void* user, int event, size_t) {
        if (event != BREACTOR_IOCP_EVENT_EXITING) record(user);
    });
    BTimer timer;
    BTimer_Init(&timer, 0, record, &t);

    CompletionPort_Post(BReactor_GetIOCP(&reactor), &olap.olap, 0);
    BReactor_SetTimer(&reactor, &timer);  // 0 ms: due at once, but after all jobs
    BPending_Set(&ja);
    BPending_Set(&jb);
    BPending_Set(&jc);
    BPending_Set(&ja);  // set again while pending: moves to the head, runs once

    BTimer stop;
    BTimer_Init(
        &stop, 50, [](void* r) { BReactor_Quit((BReactor*)r, 0); }, &reactor);
    BReactor_SetTimer(&reactor, &stop);
    BReactor_Exec(&reactor);

    // The posted completion sat in the port; the 0 ms timer is found due
    // first in the same wait.
    EXPECT_EQ("acbTI", rec.trace);
    BPending_Free(&ja);
    BPending_Free(&jb);
    BPending_Free(&jc);
    BReactorIOCPOverlapped_Free(&olap);
}

TEST_F(BReactorTest, TimersWithEqualExpiryFireInTheSameWaitInAddressOrder) {
    ScopedClockForTesting clock(1000);
    Recorder rec;
    BTimer timers[3];
    Named names[3] = {{&rec, 'x'}, {&rec, 'y'}, {&rec, 'z'}};
    for (int i = 0; i < 3; i++) {
        BTimer_Init(&timers[i], 0, record, &names[i]);
    }
    BReactor_SetTimerAbsolute(&reactor, &timers[2], 1500);
    BReactor_SetTimerAbsolute(&reactor, &timers[0], 1500);
    BReactor_SetTimerAbsolute(&reactor, &timers[1], 2000);
    clock.SetMonotonicMs(1500);
    // The clock stands still at 1500: the quit timer at 1600 is reached by
    // the wait's own time-out, and y at 2000 is never due.
    BTimer quit;
    BTimer_Init(
        &quit, 0, [](void* r) { BReactor_Quit((BReactor*)r, 0); }, &reactor);
    BReactor_SetTimerAbsolute(&reactor, &quit, 1600);
    BReactor_Exec(&reactor);

    EXPECT_EQ("xz", rec.trace);
    EXPECT_TRUE(BTimer_IsRunning(&timers[1]));
    BReactor_RemoveTimer(&reactor, &timers[1]);
    EXPECT_FALSE(BTimer_IsRunning(&timers[1]));
}

TEST_F(BReactorTest, SynchronizeRunsOnlyTheJobsSetAfterTheMark) {
    Recorder rec;
    Named a{&rec, 'a'}, b{&rec, 'b'}, c{&rec, 'c'};
    BPending ja, jb, jc, mark;
    BPendingGroup* pg = BReactor_PendingGroup(&reactor);
    BPending_Init(&ja, pg, record, &a);
    BPending_Init(&jb, pg, record, &b);
    BPending_Init(&jc, pg, record, &c);
    BPending_Init(&mark, pg, nullptr, nullptr);

    BPending_Set(&ja);
    BPending_Set(&mark);
    BPending_Set(&jb);
    BPending_Set(&jc);
    EXPECT_EQ(1, BReactor_Synchronize(&reactor, &mark));
    EXPECT_EQ("cb", rec.trace);
    EXPECT_TRUE(BPending_IsSet(&mark));
    EXPECT_TRUE(BPending_IsSet(&ja));

    BReactor_Quit(&reactor, 0);
    BPending_Set(&jb);
    EXPECT_EQ(0, BReactor_Synchronize(&reactor, &mark));
    BPending_Free(&ja);
    BPending_Free(&jb);
    BPending_Free(&jc);
    BPending_Free(&mark);
}

// The idle handler runs once the jobs set by a piece of work are done and
// before the loop waits; what it does is looked at before waiting.
TEST_F(BReactorTest, IdleHandlerRunsAfterTheJobsAndBeforeTheWait) {
    struct Ctx {
        Recorder rec;
        BPending job;
        int flushes = 0;
    } ctx;
    ctx.rec.reactor = &reactor;
    Named a{&ctx.rec, 'a'};
    BPending_Init(&ctx.job, BReactor_PendingGroup(&reactor), record, &a);
    BReactor_SetIdleHandler(
        &reactor,
        [](void* u) {
            Ctx* c = (Ctx*)u;
            c->rec.trace += 'F';
            // The first flush sets a job: it must run before the loop waits.
            if (++c->flushes == 1) {
                BPending_Set(&c->job);
                return 1;
            }
            BReactor_Quit(c->rec.reactor, 0);
            return 0;
        },
        &ctx);
    BPending_Set(&ctx.job);
    EXPECT_EQ(0, BReactor_Exec(&reactor));
    EXPECT_EQ("aFaF", ctx.rec.trace);
    BReactor_SetIdleHandler(&reactor, nullptr, nullptr);
    BPending_Free(&ctx.job);
}

// Completions already queued belong to the pass: the idle handler waits
// for them, but for no more than the bound, so a steady stream of ready
// completions cannot hold it off.
TEST_F(BReactorTest, IdleHandlerWaitsForQueuedCompletionsUpToTheBound) {
    const int kOps = BREACTOR_MAX_DEFERRED_IDLE + 8;
    struct Ctx {
        std::string trace;
        std::vector<BReactorIOCPOverlapped> ops;
        BReactor* reactor;
    } ctx;
    ctx.reactor = &reactor;
    ctx.ops.resize(kOps);
    for (BReactorIOCPOverlapped& o : ctx.ops) {
        BReactorIOCPOverlapped_Init(&o, &reactor, &ctx.trace, [](void* user, int event, size_t) {
            if (event != BREACTOR_IOCP_EVENT_EXITING) ((std::string*)user)->push_back('c');
        });
    }
    BReactor_SetIdleHandler(
        &reactor,
        [](void* u) {
            Ctx* c = (Ctx*)u;
            c->trace += 'F';
            if (std::count(c->trace.begin(), c->trace.end(), 'c') == (long)c->ops.size())
                BReactor_Quit(c->reactor, 0);
            return 0;
        },
        &ctx);
    for (BReactorIOCPOverlapped& o : ctx.ops) CompletionPort_Post(BReactor_GetIOCP(&reactor), &o.olap, 1);
    EXPECT_EQ(0, BReactor_Exec(&reactor));
    std::string want = std::string(BREACTOR_MAX_DEFERRED_IDLE, 'c') + "F" +
                       std::string(kOps - BREACTOR_MAX_DEFERRED_IDLE, 'c') + "F";
    EXPECT_EQ(want, ctx.trace);
    BReactor_SetIdleHandler(&reactor, nullptr, nullptr);
    for (BReactorIOCPOverlapped& o : ctx.ops) BReactorIOCPOverlapped_Free(&o);
}

// A nested wait for one operation queues the others; the loop dispatches
// them afterwards in the order they finished.
TEST_F(BReactorTest, NestedWaitQueuesOtherCompletionsWithoutRunningThem) {
    struct Ctx {
        std::string trace;
        BReactorIOCPOverlapped target, first, second;
    } ctx;
    auto handler = [](void* user, int event, size_t bytes) {
        if (event == BREACTOR_IOCP_EVENT_EXITING) return;
        ((std::string*)user)->push_back((char)bytes);
    };
    BReactorIOCPOverlapped_Init(&ctx.target, &reactor, &ctx.trace, handler);
    BReactorIOCPOverlapped_Init(&ctx.first, &reactor, &ctx.trace, handler);
    BReactorIOCPOverlapped_Init(&ctx.second, &reactor, &ctx.trace, handler);

    CompletionPort* port = BReactor_GetIOCP(&reactor);
    CompletionPort_Post(port, &ctx.first.olap, '1');
    std::thread late([&] {
        usleep(20000);
        CompletionPort_Post(port, &ctx.second.olap, '2');
        CompletionPort_Post(port, &ctx.target.olap, 'T');
    });
    int ok = 0;
    size_t bytes = 0;
    BReactorIOCPOverlapped_Wait(&ctx.target, &ok, &bytes);
    late.join();
    EXPECT_EQ(1, ok);
    EXPECT_EQ((size_t)'T', bytes);
    EXPECT_EQ("", ctx.trace);

    BPending quit;
    BPending_Init(
        &quit, BReactor_PendingGroup(&reactor), [](void* r) { BReactor_Quit((BReactor*)r, 0); }, &reactor);
    BTimer t;
    BTimer_Init(
        &t, 30, [](void* p) { BPending_Set((BPending*)p); }, &quit);
    BReactor_SetTimer(&reactor, &t);
    BReactor_Exec(&reactor);
    EXPECT_EQ("12", ctx.trace);
    BPending_Free(&quit);
    BReactorIOCPOverlapped_Free(&ctx.target);
    BReactorIOCPOverlapped_Free(&ctx.first);
    BReactorIOCPOverlapped_Free(&ctx.second);
}

TEST_F(BReactorTest, QuitFromAnotherThreadEndsABlockedLoop) {
    std::thread quitter([&] {
        usleep(20000);
        BReactor_Quit(&reactor, 7);
    });
    EXPECT_EQ(7, BReactor_Exec(&reactor));
    quitter.join();
}

TEST(BReactorFreeTest, LiveCompletionObjectsGetTheExitingEvent) {
    BReactor r;
    ASSERT_TRUE(BReactor_Init(&r));
    struct Obj {
        BReactorIOCPOverlapped o;
        int events = 0;
        int last = 0;
    } objs[2];
    for (auto& ob : objs) {
        BReactorIOCPOverlapped_Init(&ob.o, &r, &ob, [](void* user, int event, size_t) {
            Obj* ob = (Obj*)user;
            ob->events++;
            ob->last = event;
            BReactorIOCPOverlapped_Free(&ob->o);
        });
    }
    CompletionPort_Post(BReactor_GetIOCP(&r), &objs[0].o.olap, 0);  // queued, never dispatched
    BReactor_Free(&r);
    for (auto& ob : objs) {
        EXPECT_EQ(1, ob.events);
        EXPECT_EQ(BREACTOR_IOCP_EVENT_EXITING, ob.last);
    }
}

}  // namespace
