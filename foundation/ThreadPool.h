// CThreadPool: queued jobs run on a set of worker threads that grow by a
// fixed step up to a maximum.
//
// A submitted job wakes the first idle worker (in creation order); when none
// is idle the pool grows by the step (0: never grows). A woken worker drains
// the queue until it finds it empty, then goes idle. Queue, worker table,
// idle flags and state live under one mutex, and each worker sleeps on a
// condition of that mutex, so a submission can never slip between a worker's
// "queue empty" and its going to sleep.
//
// Threads are never killed: both stops wake every worker, drop the jobs
// still queued (without running them) and join every worker, which lets a
// job that is running finish first. Nothing a worker uses is freed before it
// has been joined. The caller's job argument is never touched by the pool;
// a dropped job's argument stays the caller's to free.
//
// Any thread may submit and stop. A job must not stop or destroy its own
// pool (the join would wait for itself).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CThreadPool {
public:
    // A job: a function of one pointer-sized argument; its result is ignored.
    using JobFunction = uint32_t (*)(void*);
    using VoidJobFunction = void (*)(void*);

    enum State : int { kRunning = 0, kStopping = 1, kStopped = 2 };
    enum SubmitMode : int { kFront = 0, kBack = 1 };

    // stackSize: bytes per worker (0: the platform default). growStep 0: never
    // grows. maxCount 0: no maximum. priority: the Windows-scale value of
    // platform/process/ThreadPriority.h, applied to the workers that Start creates.
    // stopWaitMs: extra wait of a soft stop while a worker is still busy.
    // With startNow, a failing Start throws the int 1.
    CThreadPool(uint32_t initialCount, bool startNow, size_t stackSize = 0, uint32_t growStep = 0,
                uint32_t maxCount = 0, int priority = 0, uint32_t stopWaitMs = 0);
    virtual ~CThreadPool();

    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Starts the initial workers. False when the pool is not stopped or a
    // thread cannot be created (then the workers of this attempt are joined
    // again and the pool stays stopped).
    bool Start();

    // Queues a job: mode 1 (kBack) at the back, any other mode at the front so
    // that it runs next. False without queueing when the pool is not running;
    // otherwise true, whether or not a worker could be woken.
    bool Submit(JobFunction function, void* argument, int mode);
    bool Submit(VoidJobFunction function, void* argument, int mode);

    // Soft stop. With waitForAll, waits until no worker is busy. Without, waits
    // up to 2000 ms for busy workers and, when one is still busy and the stop
    // wait is positive, up to the stop wait more. Then drops queued jobs and
    // joins the workers (a job still running is waited for). Nothing when the
    // pool is not running.
    void Stop(bool waitForAll);

    // Hard stop: no grace wait; drops queued jobs and joins the workers.
    // Nothing when the pool is not running.
    void Terminate();

    // Observers (each a consistent snapshot under the pool's mutex).
    int GetState() const;
    uint32_t GetWorkerCount() const;
    uint32_t GetBusyCount() const;
    size_t GetQueuedCount() const;
    std::wstring GetName() const;  // "Pool%d" after the first start

private:
    struct Job {
        JobFunction function;
        VoidJobFunction voidFunction;
        void* argument;
    };
    struct Worker {
        CThreadPool* pool;
        uint32_t index;
        bool applyPriority;
        bool idle = true;   // guarded by m_mutex
        bool wake = false;  // the wake "event"; guarded by m_mutex
        std::condition_variable cv;
        pthread_t thread{};
    };

    static void* WorkerMain(void* worker);
    void RunWorker(Worker* self);
    bool QueueJob(const Job& job, int mode);
    // Creates one worker thread and enters it in the table; refused once a
    // stop has begun (requireRunning: unless the pool is running).
    bool CreateWorker(uint32_t index, bool applyPriority, bool requireRunning);
    uint32_t Grow(uint32_t count);
    // Wakes the first idle worker; caller holds m_mutex. False when none idle.
    bool WakeFirstIdleLocked();
    uint32_t BusyCountLocked() const;
    // Wakes all, joins all, drops the queue, state stopped. Caller holds no
    // pool mutex.
    void JoinAndClean();

    const uint32_t m_initialCount;
    const size_t m_stackSize;
    const uint32_t m_growStep;
    const uint32_t m_maxCount;
    const int m_priority;
    const uint32_t m_stopWaitMs;

    // Order where both are held: m_startMutex, then m_mutex.
    std::mutex m_startMutex;  // serialises Start and growth
    mutable std::mutex m_mutex;
    std::condition_variable m_idleCv;  // signalled when a worker turns idle
    std::deque<Job> m_queue;
    std::vector<std::unique_ptr<Worker>> m_workers;  // creation order
    int m_state = kStopped;
    bool m_quit = false;  // the stop "event": workers leave their loop
    int m_instanceNumber = 0;
    std::wstring m_name;

    static std::atomic<int> s_instanceCounter;
};
