/*
 * Runs queued jobs on pthread workers, each sleeping on its own condition variable. All queue and
 * worker state sits under one mutex, m_mutex. Start creates the initial workers and only then
 * marks the pool running. QueueJob pushes a job and wakes the first idle worker; when none is idle
 * it may Grow the pool. Workers drain the queue, flagging idle so that Stop, waiting on m_idleCv,
 * can tell when no job is busy. JoinAndClean then joins every thread. m_startMutex serialises
 * Start and Grow, and is always taken before m_mutex.
 */
#include "foundation/ThreadPool.h"

#include <unistd.h>

#include <chrono>
#include <cwchar>

#include "foundation/ThreadGuard.h"
#include "platform/process/CrashSignals.h"
#include "platform/process/ThreadPriority.h"

std::atomic<int> CThreadPool::s_instanceCounter{0};

CThreadPool::CThreadPool(uint32_t initialCount, bool startNow, size_t stackSize, uint32_t growStep,
                         uint32_t maxCount, int priority, uint32_t stopWaitMs)
    : m_initialCount(initialCount),
      m_stackSize(stackSize),
      m_growStep(growStep),
      m_maxCount(maxCount),
      m_priority(priority),
      m_stopWaitMs(stopWaitMs) {
    // A constructor cannot return false, so a failed start surfaces as an exception of type int.
    if (startNow && !Start()) throw 1;
}

// Destruction waits up to 2 s plus m_stopWaitMs for busy jobs, then joins the workers.
CThreadPool::~CThreadPool() { Stop(false); }

bool CThreadPool::Start() {
    std::lock_guard<std::mutex> start(m_startMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != kStopped) return false;
        m_quit = false;
        // Each started pool takes the next number, giving names such as "Pool3". Every path that
        // ends the pool gives the number back.
        m_instanceNumber = s_instanceCounter.fetch_add(1) + 1;
        wchar_t name[257];
        std::swprintf(name, 257, L"Pool%d", m_instanceNumber);
        m_name = name;
    }
    for (uint32_t i = 0; i < m_initialCount; ++i) {
        if (!CreateWorker(i, true, false)) {
            // Workers left waiting in a stopped pool could never be stopped again.
            JoinAndClean();
            s_instanceCounter.fetch_sub(1);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = kRunning;
    return true;
}

bool CThreadPool::CreateWorker(uint32_t index, bool applyPriority, bool requireRunning) {
    auto worker = std::make_unique<Worker>();
    worker->pool = this;
    worker->index = index;
    worker->applyPriority = applyPriority && m_priority != 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_stackSize > 0) {
        long page = sysconf(_SC_PAGESIZE);
        // Stacks are at least 64 KiB and rounded up to whole pages. Example: 100000 bytes with
        // 4096-byte pages becomes 102400.
        size_t size = m_stackSize < 65536 ? 65536 : m_stackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    bool created = false;
    {
        // Created and entered under the mutex: the new thread blocks on it until
        // its entry is complete, and a stop never sees a half-made entry.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Start creates workers while the state is still stopped, so it only requires the pool not
        // to be quitting. Grow requires a running pool.
        bool allowed = requireRunning ? m_state == kRunning : !m_quit;
        if (allowed && pthread_create(&worker->thread, &attr, &CThreadPool::WorkerMain, worker.get()) == 0) {
            m_workers.push_back(std::move(worker));
            created = true;
        }
    }
    pthread_attr_destroy(&attr);
    return created;
}

void* CThreadPool::WorkerMain(void* arg) {
    Worker* self = static_cast<Worker*>(arg);
    self->pool->RunWorker(self);
    return nullptr;
}

void CThreadPool::RunWorker(Worker* self) {
    platform::ScopedAltSignalStack altStack;
    if (self->applyPriority) platform::SetCurrentThreadPriority(m_priority);
    // The mutex is held except while a job runs, so every flag and the queue are read under it.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        self->cv.wait(lock, [&] { return self->wake || m_quit; });
        if (m_quit) break;
        if (m_queue.empty()) {
            self->idle = true;
            self->wake = false;
            m_idleCv.notify_all();
            continue;
        }
        // The job is copied out before unlocking, so the queue may change while it runs.
        Job job = m_queue.front();
        m_queue.pop_front();
        self->idle = false;
        lock.unlock();
        // An exception ends only this job. The worker then returns to the queue.
        RunGuarded("thread pool job", [&] {
            if (job.function)
                job.function(job.argument);
            else
                job.voidFunction(job.argument);
        });
        lock.lock();
        // The wake flag stays set, so the worker goes on draining the queue.
        self->idle = true;
        m_idleCv.notify_all();
    }
    self->idle = true;
    m_idleCv.notify_all();
}

bool CThreadPool::Submit(JobFunction function, void* argument, int mode) {
    if (!function) return false;
    return QueueJob(Job{function, nullptr, argument}, mode);
}

bool CThreadPool::Submit(VoidJobFunction function, void* argument, int mode) {
    if (!function) return false;
    return QueueJob(Job{nullptr, function, argument}, mode);
}

bool CThreadPool::QueueJob(const Job& job, int mode) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != kRunning) return false;
        if (mode == kBack)
            m_queue.push_back(job);
        else
            m_queue.push_front(job);
        // When no idle worker exists and growth is off, the job stays queued until a busy worker
        // finishes and drains it.
        if (WakeFirstIdleLocked() || m_growStep == 0) return true;
    }
    // Grow takes m_startMutex and then m_mutex, so it must be called after m_mutex is released to
    // keep that lock order.
    if (Grow(m_growStep) > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        WakeFirstIdleLocked();
    }
    return true;
}

bool CThreadPool::WakeFirstIdleLocked() {
    for (auto& worker : m_workers) {
        if (worker->idle) {
            worker->idle = false;
            worker->wake = true;
            worker->cv.notify_one();
            return true;
        }
    }
    return false;
}

uint32_t CThreadPool::Grow(uint32_t count) {
    if (count == 0) return 0;
    std::lock_guard<std::mutex> start(m_startMutex);
    uint32_t current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        current = static_cast<uint32_t>(m_workers.size());
    }
    // The maximum is checked once, so one growth may pass it by up to count - 1.
    if (m_maxCount != 0 && current >= m_maxCount) return 0;
    uint32_t created = 0;
    for (; created < count; ++created) {
        // Grown workers keep the default priority.
        if (!CreateWorker(current + created, false, true)) break;
    }
    return created;
}

uint32_t CThreadPool::BusyCountLocked() const {
    uint32_t busy = 0;
    for (const auto& worker : m_workers)
        if (!worker->idle) ++busy;
    return busy;
}

void CThreadPool::Stop(bool waitForAll) {
    // No start lock here: a running job may be growing the pool, and the stop
    // waits for that job.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state != kRunning) return;
        m_state = kStopping;
        m_quit = true;
        // Waking every worker lets idle ones see m_quit and exit. Busy ones exit after their
        // current job.
        for (auto& worker : m_workers) worker->cv.notify_one();
        auto noneBusy = [&] { return BusyCountLocked() == 0; };
        if (waitForAll) {
            m_idleCv.wait(lock, noneBusy);
        } else if (!m_idleCv.wait_for(lock, std::chrono::milliseconds(2000), noneBusy) && m_stopWaitMs > 0) {
            m_idleCv.wait_for(lock, std::chrono::milliseconds(m_stopWaitMs), noneBusy);
        }
    }
    JoinAndClean();
    s_instanceCounter.fetch_sub(1);
}

void CThreadPool::Terminate() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != kRunning) return;
        m_state = kStopping;
    }
    JoinAndClean();
    s_instanceCounter.fetch_sub(1);
}

void CThreadPool::JoinAndClean() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        for (auto& worker : m_workers) worker->cv.notify_one();
        // The workers are moved out so the joins run without m_mutex, which each exiting worker
        // needs to leave its wait.
        workers.swap(m_workers);
    }
    for (auto& worker : workers) pthread_join(worker->thread, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Jobs still queued are discarded without being run.
    m_queue.clear();
    m_state = kStopped;
}

int CThreadPool::GetState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

uint32_t CThreadPool::GetWorkerCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_workers.size());
}

uint32_t CThreadPool::GetBusyCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return BusyCountLocked();
}

size_t CThreadPool::GetQueuedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

std::wstring CThreadPool::GetName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}
