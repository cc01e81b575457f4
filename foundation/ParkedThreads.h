// CParkedThreads: threads that each run one task at a time and, between
// tasks, wait parked for the next one instead of ending.
//
// Run hands a task to a parked thread, or starts a new thread (with the
// given stack size) when none is parked: one thread still serves one
// connection at a time, but a connection no longer pays for creating and
// destroying a thread and its stack. How many tasks run at once is the
// caller's business (it counts them itself); this class only bounds how many
// threads wait parked: a thread that finds maxParked threads already parked
// when its task ends, ends too.
//
// Stop ends the parked threads and joins them; with waitBusy it also waits
// for the tasks that still run and joins their threads, otherwise those
// threads end after their task and are joined by the next Run, Stop or the
// destructor. Every thread is joined by someone; none is detached. After
// Stop, Run refuses tasks until Start. Thread-safe; the destructor stops
// with waitBusy.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

class CParkedThreads {
public:
    using Task = void (*)(void* argument);

    CParkedThreads(size_t stackSize, size_t maxParked);
    ~CParkedThreads();
    CParkedThreads(const CParkedThreads&) = delete;
    CParkedThreads& operator=(const CParkedThreads&) = delete;

    // Runs task(argument) on a parked or a new thread. False when stopped or
    // when no thread could be started (the task did not run).
    bool Run(Task task, void* argument);
    // Accepts tasks again after Stop.
    void Start();
    void Stop(bool waitBusy);

    size_t Parked();
    // Tasks running now.
    size_t Busy();
    // Threads started and not yet joined (busy, parked or ended).
    size_t Threads();

private:
    struct Worker {
        CParkedThreads* owner = nullptr;
        pthread_t thread{};
        std::condition_variable wake;
        Task task = nullptr;  // the next task; set while parked by Run
        void* argument = nullptr;
        bool quit = false;
    };

    static void* ThreadMain(void* worker);
    // The thread's loop: the task, then park or end.
    void Serve(Worker* worker);
    // Joins and deletes the workers that ended; called without the lock.
    void JoinEnded();

    const size_t m_stackSize;
    const size_t m_maxParked;
    std::mutex m_lock;
    std::condition_variable m_idle;  // signalled when a task ends or a thread parks or ends
    std::vector<Worker*> m_parked;   // guarded by m_lock
    std::vector<Worker*> m_ended;    // guarded by m_lock: returned from their thread, to join
    size_t m_busy = 0;               // guarded by m_lock
    size_t m_quitting = 0;           // guarded by m_lock: parked threads told to end
    size_t m_threads = 0;            // guarded by m_lock
    bool m_stopped = false;          // guarded by m_lock
};
