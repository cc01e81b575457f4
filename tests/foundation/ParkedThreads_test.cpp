/*
 * Checks the pool that keeps finished worker threads parked for reuse: a parked thread takes the
 * next task, no more than the bound stay parked, and Stop either leaves busy tasks running or
 * waits for them, joining every thread that has ended. Gate is a task that records its thread and
 * blocks until the test opens it, so the test decides when each task finishes.
 */
#include "foundation/ParkedThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A task that records its thread and waits until the test opens the gate.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int finished = 0;
    // Distinct pthread ids of the threads that ran Task; the set's size shows whether tasks shared
    // a thread.
    std::set<pthread_t> threads;

    // Holds the mutex throughout; wait releases it so other tasks can enter and Open can set the
    // flag, and notify_all wakes callers of WaitEntered, WaitFinished and the gate itself.
    static void Task(void* self) {
        auto* g = static_cast<Gate*>(self);
        std::unique_lock<std::mutex> guard(g->lock);
        g->threads.insert(pthread_self());
        ++g->entered;
        g->changed.notify_all();
        g->changed.wait(guard, [g] { return g->open; });
        ++g->finished;
        g->changed.notify_all();
    }
    void WaitEntered(int n) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return entered >= n; });
    }
    void WaitFinished(int n) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return finished >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

// A thread parks only after its task returns, a moment after WaitFinished sees the count, so this
// polls for up to about ten seconds.
void WaitParked(CParkedThreads& pool, size_t n) {
    for (int i = 0; i < 10000 && pool.Parked() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ParkedThreads, AParkedThreadTakesTheNextTask) {
    Gate first, second;
    CParkedThreads pool(307200, 4);
    first.Open();
    ASSERT_TRUE(pool.Run(Gate::Task, &first));
    first.WaitFinished(1);
    WaitParked(pool, 1);
    ASSERT_EQ(pool.Parked(), 1u);
    second.Open();
    ASSERT_TRUE(pool.Run(Gate::Task, &second));
    second.WaitFinished(1);
    // Equal one-element sets show the second task ran on the thread the first left parked.
    EXPECT_EQ(first.threads, second.threads) << "the same thread served both";
    WaitParked(pool, 1);
    EXPECT_EQ(pool.Threads(), 1u);
}

TEST(ParkedThreads, ParksAtMostTheBoundAndStopJoinsThem) {
    Gate gate;  // outlives the pool, whose destructor waits for the tasks
    CParkedThreads pool(0, 3);
    // Eight tasks block together, so eight separate threads must be running and none can be
    // parked.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Run(Gate::Task, &gate));
    gate.WaitEntered(8);
    EXPECT_EQ(gate.threads.size(), 8u) << "busy threads are never shared";
    EXPECT_EQ(pool.Parked(), 0u);
    gate.Open();
    gate.WaitFinished(8);
    for (int i = 0; i < 10000 && pool.Busy() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.Busy(), 0u);
    // Of eight finished threads, only the bound of three stay parked.
    EXPECT_EQ(pool.Parked(), 3u);
    // The five that found three parked ended; they are joined by the next
    // Run or Stop at the latest.
    pool.Stop(false);
    EXPECT_EQ(pool.Parked(), 0u);
    EXPECT_EQ(pool.Threads(), 0u) << "every thread joined";
    // Run refuses after Stop until Start is called again.
    EXPECT_FALSE(pool.Run(Gate::Task, &gate)) << "stopped";
    pool.Start();
    EXPECT_TRUE(pool.Run(Gate::Task, &gate));
}

TEST(ParkedThreads, StopLeavesBusyTasksOrWaitsForThem) {
    Gate gate;
    CParkedThreads pool(0, 8);
    ASSERT_TRUE(pool.Run(Gate::Task, &gate));
    ASSERT_TRUE(pool.Run(Gate::Task, &gate));
    gate.WaitEntered(2);
    pool.Stop(false);  // returns with both still busy
    EXPECT_EQ(pool.Threads(), 2u);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    // Blocks until the opener releases both tasks about 50 ms later, then joins both threads.
    pool.Stop(true);
    EXPECT_EQ(gate.finished, 2);
    EXPECT_EQ(pool.Threads(), 0u) << "a thread that ended after a stop is joined, not parked";
    opener.join();
}

}  // namespace
