#include "foundation/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it; also counts arrivals.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void Pass() {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        // A test that failed before it opened the gate still ends.
        if (!cv.wait_for(lock, 60s, [&] { return open; }))
            ADD_FAILURE() << "a job waited 60 s at a gate the test never opened";
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    // Waits (generously) until n jobs stand at the gate.
    bool WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 30s, [&] { return arrived >= n; });
    }
};

void PassGate(void* gate) { static_cast<Gate*>(gate)->Pass(); }

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;

    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 30s, [&] { return order.size() >= n; });
    }
};
struct Tagged {
    Recorder* recorder;
    int tag;
};
uint32_t Record(void* arg) {
    auto* t = static_cast<Tagged*>(arg);
    std::lock_guard<std::mutex> lock(t->recorder->m);
    t->recorder->order.push_back(t->tag);
    t->recorder->cv.notify_all();
    return 0;
}

// Queue order: back keeps submission order, front runs the newest first.
TEST(ThreadPool, SubmitModeSetsOrder) {
    struct Case {
        int mode;
        std::vector<int> expected;
    };
    for (const Case& c : {Case{1, {1, 2, 3}}, Case{0, {3, 2, 1}}, Case{7, {3, 2, 1}}}) {
        CThreadPool pool(1, true);
        Gate gate;
        ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
        ASSERT_TRUE(gate.WaitArrived(1));
        Recorder recorder;
        Tagged jobs[] = {{&recorder, 1}, {&recorder, 2}, {&recorder, 3}};
        for (auto& job : jobs) ASSERT_TRUE(pool.Submit(Record, &job, c.mode));
        EXPECT_EQ(pool.GetQueuedCount(), 3u);
        gate.Open();
        ASSERT_TRUE(recorder.WaitCount(3));
        EXPECT_EQ(recorder.order, c.expected) << "mode " << c.mode;
    }
}

TEST(ThreadPool, AJobThatThrowsEndsOnlyItself) {
    CThreadPool pool(1, true);
    ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>([](void*) { throw std::bad_alloc(); }),
                            nullptr, 1));
    ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>([](void*) { throw 7; }), nullptr, 1));
    // The same single worker still runs what comes next.
    Recorder recorder;
    Tagged job{&recorder, 1};
    ASSERT_TRUE(pool.Submit(Record, &job, 1));
    ASSERT_TRUE(recorder.WaitCount(1));
}

TEST(ThreadPool, WithoutGrowthAThirdJobWaitsForAFreeWorker) {
    CThreadPool pool(2, true);
    EXPECT_EQ(pool.GetName().rfind(L"Pool", 0), 0u);
    Gate gate;
    ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
    ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
    ASSERT_TRUE(gate.WaitArrived(2)) << "two idle workers must both be woken";
    Recorder recorder;
    Tagged job{&recorder, 9};
    ASSERT_TRUE(pool.Submit(Record, &job, 1));
    EXPECT_EQ(pool.GetWorkerCount(), 2u);
    EXPECT_EQ(pool.GetQueuedCount(), 1u);
    gate.Open();
    ASSERT_TRUE(recorder.WaitCount(1)) << "a worker that finishes drains the queue";
}

TEST(ThreadPool, GrowsByStepUntilMaximum) {
    CThreadPool pool(2, true, 307200, 2, 3);
    Gate gate;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
    ASSERT_TRUE(gate.WaitArrived(2));
    // All busy: the pool grows by its step (passing the maximum by one).
    ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
    ASSERT_TRUE(gate.WaitArrived(3));
    EXPECT_EQ(pool.GetWorkerCount(), 4u);
    ASSERT_TRUE(pool.Submit(PassGate, &gate, 1));
    ASSERT_TRUE(gate.WaitArrived(4));
    // At the maximum the pool no longer grows; the job waits.
    Recorder recorder;
    Tagged job{&recorder, 1};
    ASSERT_TRUE(pool.Submit(Record, &job, 1));
    EXPECT_EQ(pool.GetWorkerCount(), 4u);
    EXPECT_EQ(pool.GetQueuedCount(), 1u);
    gate.Open();
    ASSERT_TRUE(recorder.WaitCount(1));
}

// A job that submits into its own busy pool makes it grow, and may wait for
// the new job (the udpgw jobs open further flows this way).
TEST(ThreadPool, JobSubmittingIntoItsOwnPoolGrowsIt) {
    CThreadPool pool(1, true, 0, 1, 0);
    struct Ctx {
        CThreadPool* pool;
        Recorder recorder;
        std::atomic<bool> innerSeen{false};
    } ctx{&pool, {}, {}};
    auto outer = [](void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        static Tagged inner;
        inner = {&c->recorder, 2};
        if (!c->pool->Submit(Record, &inner, 1)) return;
        c->innerSeen = c->recorder.WaitCount(1);
    };
    ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>(+outer), &ctx, 1));
    ASSERT_TRUE(ctx.recorder.WaitCount(1));
    pool.Stop(true);  // waits for the outer job to see its inner one
    EXPECT_TRUE(ctx.innerSeen.load());
    EXPECT_EQ(ctx.recorder.order, std::vector<int>{2});
}

// Many submitters against few workers: every job must run. A lost wake-up
// leaves jobs queued with every worker asleep, and this wait never ends.
TEST(ThreadPool, NoJobIsLostUnderConcurrentSubmission) {
    constexpr int kThreads = 4, kPerThread = 2000;
    std::atomic<int> ran{0};
    std::mutex m;
    std::condition_variable cv;
    struct Ctx {
        std::atomic<int>* ran;
        std::mutex* m;
        std::condition_variable* cv;
    } ctx{&ran, &m, &cv};
    // Made after what its jobs use, so it ends (joining the last job, which
    // may still be notifying once the count is seen) before they go.
    CThreadPool pool(2, true);
    auto job = [](void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        if (c->ran->fetch_add(1) + 1 == kThreads * kPerThread) {
            std::lock_guard<std::mutex> lock(*c->m);
            c->cv->notify_all();
        }
    };
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t)
        submitters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>(job), &ctx, 1));
        });
    for (auto& s : submitters) s.join();
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return ran.load() == kThreads * kPerThread; }))
        << ran.load() << " of " << kThreads * kPerThread;
}

TEST(ThreadPool, StopsWaitForRunningJobsAndDropQueuedOnes) {
    for (int kind : {0, 1, 2}) {  // Stop(true), Stop(false), Terminate
        CThreadPool pool(1, true);
        std::atomic<bool> finished{false};
        struct Slow {
            std::atomic<bool>* finished;
            Gate gate;
        } slow{&finished, {}};
        auto slowJob = [](void* arg) {
            auto* s = static_cast<Slow*>(arg);
            s->gate.Pass();
            std::this_thread::sleep_for(300ms);
            *s->finished = true;
        };
        slow.gate.Open();
        ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>(+slowJob), &slow, 1));
        ASSERT_TRUE(slow.gate.WaitArrived(1));
        Recorder recorder;
        Tagged queued{&recorder, 1};
        ASSERT_TRUE(pool.Submit(Record, &queued, 1));
        if (kind == 0) pool.Stop(true);
        if (kind == 1) pool.Stop(false);
        if (kind == 2) pool.Terminate();
        EXPECT_TRUE(finished.load()) << "stop " << kind << " returned while a job still ran";
        EXPECT_TRUE(recorder.order.empty()) << "a queued job ran after stop " << kind;
        EXPECT_EQ(pool.GetState(), CThreadPool::kStopped);
        EXPECT_EQ(pool.GetWorkerCount(), 0u);
        EXPECT_EQ(pool.GetQueuedCount(), 0u);
        EXPECT_FALSE(pool.Submit(Record, &queued, 1));
        pool.Stop(true);  // second stop: no effect
        pool.Terminate();
    }
}

TEST(ThreadPool, RestartsAfterStopAndRefusesDoubleStart) {
    CThreadPool pool(2, false);
    Recorder recorder;
    Tagged job{&recorder, 1};
    EXPECT_FALSE(pool.Submit(Record, &job, 1)) << "a pool never started refuses jobs";
    ASSERT_TRUE(pool.Start());
    EXPECT_FALSE(pool.Start());
    pool.Stop(false);
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(pool.Submit(Record, &job, 1));
    ASSERT_TRUE(recorder.WaitCount(1));
}

TEST(ThreadPool, DestructionWaitsForARunningJob) {
    std::atomic<bool> finished{false};
    Gate gate;
    gate.Open();
    struct Ctx {
        Gate* gate;
        std::atomic<bool>* finished;
    } ctx{&gate, &finished};
    {
        CThreadPool pool(1, true, 0, 0, 0, 2 /* highest */, 0);
        auto job = [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            c->gate->Pass();
            std::this_thread::sleep_for(100ms);
            *c->finished = true;
        };
        ASSERT_TRUE(pool.Submit(static_cast<CThreadPool::VoidJobFunction>(+job), &ctx, 1));
        ASSERT_TRUE(gate.WaitArrived(1));
    }
    EXPECT_TRUE(finished.load());
}

}  // namespace
