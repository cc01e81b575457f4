/*
 * Runs tasks on pthreads that park on their own condition variable between tasks, with every
 * shared list and count under one mutex. Run wakes the most recently parked worker or creates one.
 * Serve runs the task without the lock, then parks the worker or moves it to the ended list.
 * JoinEnded joins and frees ended workers, and Stop tells parked workers to quit and waits for
 * them before joining.
 */
#include "foundation/ParkedThreads.h"

#include "platform/process/CrashSignals.h"

CParkedThreads::CParkedThreads(size_t stackSize, size_t maxParked)
    : m_stackSize(stackSize), m_maxParked(maxParked) {}

CParkedThreads::~CParkedThreads() { Stop(true); }

void CParkedThreads::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = false;
}

bool CParkedThreads::Run(Task task, void* argument) {
    // Reclaims the threads that ended since the last call before another may be created.
    JoinEnded();
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_stopped || !task) return false;
    if (!m_parked.empty()) {
        Worker* worker = m_parked.back();
        m_parked.pop_back();
        worker->task = task;
        worker->argument = argument;
        ++m_busy;
        worker->wake.notify_one();
        return true;
    }
    auto* worker = new Worker;
    worker->owner = this;
    worker->task = task;
    worker->argument = argument;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_stackSize) pthread_attr_setstacksize(&attr, m_stackSize);
    // Counted before it runs, so that its own bookkeeping at the end of the
    // task always finds itself counted.
    ++m_busy;
    ++m_threads;
    // On failure both counters are taken back, so Stop's wait for zero threads cannot hang on a
    // thread that never started.
    int rc = pthread_create(&worker->thread, &attr, &CParkedThreads::ThreadMain, worker);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        --m_busy;
        --m_threads;
        delete worker;
        return false;
    }
    return true;
}

void* CParkedThreads::ThreadMain(void* worker) {
    platform::ScopedAltSignalStack altStack;
    auto* w = static_cast<Worker*>(worker);
    w->owner->Serve(w);
    return nullptr;
}

void CParkedThreads::Serve(Worker* w) {
    std::unique_lock<std::mutex> guard(m_lock, std::defer_lock);
    for (;;) {
        w->task(w->argument);
        guard.lock();
        --m_busy;
        // Breaking here keeps the lock held, so the push onto m_ended below happens under it.
        if (m_stopped || m_parked.size() >= m_maxParked) break;
        w->task = nullptr;
        m_parked.push_back(w);
        m_idle.notify_all();
        // The predicate absorbs spurious wakeups: only a task set by Run or the quit flag set by
        // Stop lets the worker go on.
        w->wake.wait(guard, [w] { return w->task || w->quit; });
        if (w->quit) {
            --m_quitting;
            break;
        }
        guard.unlock();
    }
    // Under the lock to the end: whoever joins this thread finds it listed
    // only once it touches nothing of ours but its own return.
    m_ended.push_back(w);
    m_idle.notify_all();
}

void CParkedThreads::JoinEnded() {
    std::vector<Worker*> ended;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapping the list out lets the pthread_join calls run without holding the lock.
        ended.swap(m_ended);
    }
    for (Worker* w : ended) {
        pthread_join(w->thread, nullptr);
        delete w;
        std::lock_guard<std::mutex> guard(m_lock);
        --m_threads;
        m_idle.notify_all();
    }
}

void CParkedThreads::Stop(bool waitBusy) {
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_stopped = true;
        for (Worker* w : m_parked) {
            w->quit = true;
            ++m_quitting;
            w->wake.notify_one();
        }
        m_parked.clear();
        // Each told worker decrements m_quitting and pushes itself onto m_ended in one lock hold.
        // After this wait, every formerly parked worker is therefore listed, and the JoinEnded
        // call below joins them all.
        m_idle.wait(guard, [this] { return m_quitting == 0; });
    }
    JoinEnded();
    if (!waitBusy) return;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_idle.wait(guard, [this] { return (m_busy == 0 && m_threads == 0) || !m_ended.empty(); });
            // Returns only when nothing runs, nothing waits to be joined and every thread is
            // joined. Otherwise it joins what ended and waits again.
            if (m_busy == 0 && m_ended.empty() && m_threads == 0) return;
        }
        JoinEnded();
    }
}

size_t CParkedThreads::Parked() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_parked.size();
}

size_t CParkedThreads::Busy() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_busy;
}

size_t CParkedThreads::Threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
}
