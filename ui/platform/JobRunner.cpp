#include "ui/platform/JobRunner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace uilayer {
namespace {

struct Job {
    std::thread thread;
    std::atomic<bool> done{false};
    bool letGo = false;  // the thread owns the record and frees it at its end; with g_lock
};

// Whatever is still listed when the process ends: a std::thread destroyed
// joinable would abort the exit, so finished jobs are joined and any other
// is let go.
struct JobList {
    std::list<std::unique_ptr<Job>> jobs;
    ~JobList();
};

// Never destroyed: a job let go at the end may still take them while the
// process's static destructors run.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_jobEnded = *new std::condition_variable;  // with g_lock
JobList g_list;                                                      // guarded by g_lock
std::list<std::unique_ptr<Job>>& g_jobs = g_list.jobs;

// With g_lock held: empties the list, hands the running jobs their own
// records (detached; each frees its record when it ends) and returns the
// finished ones, to be joined outside the lock.
std::list<std::unique_ptr<Job>> TakeJobsLettingGoOfRunningOnes(std::list<std::unique_ptr<Job>>& jobs) {
    std::list<std::unique_ptr<Job>> finished;
    for (auto& j : jobs) {
        if (j->done.load()) {
            finished.push_back(std::move(j));
        } else {
            j->thread.detach();
            j->letGo = true;
            (void)j.release();
        }
    }
    jobs.clear();
    return finished;
}

JobList::~JobList() {
    std::list<std::unique_ptr<Job>> finished;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        finished = TakeJobsLettingGoOfRunningOnes(jobs);
    }
    for (auto& f : finished) f->thread.join();
}

}  // namespace

void RunJob(std::function<void()> body) {
    std::list<std::unique_ptr<Job>> finished;
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto it = g_jobs.begin(); it != g_jobs.end();) {
        if ((*it)->done.load()) {
            finished.splice(finished.end(), g_jobs, it++);
        } else {
            ++it;
        }
    }
    auto job = std::make_unique<Job>();
    Job* raw = job.get();
    raw->thread = std::thread([raw, body = std::move(body)] {
        body();
        bool letGo;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            raw->done.store(true);
            letGo = raw->letGo;
            g_jobEnded.notify_all();
        }
        if (letGo) delete raw;
    });
    g_jobs.push_back(std::move(job));
    for (auto& f : finished) f->thread.join();
}

void JoinAllJobs() {
    std::list<std::unique_ptr<Job>> all;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        all.swap(g_jobs);
    }
    for (auto& j : all) j->thread.join();
}

bool JoinAllJobsWithin(int limitMs) {
    std::list<std::unique_ptr<Job>> finished;
    bool allJoined;
    {
        std::unique_lock<std::mutex> hold(g_lock);
        allJoined = g_jobEnded.wait_for(hold, std::chrono::milliseconds(limitMs), [] {
            for (auto& j : g_jobs)
                if (!j->done.load()) return false;
            return true;
        });
        finished = TakeJobsLettingGoOfRunningOnes(g_jobs);
    }
    for (auto& j : finished) j->thread.join();
    return allJoined;
}

int RunningJobs() {
    std::lock_guard<std::mutex> hold(g_lock);
    int n = 0;
    for (auto& j : g_jobs) n += j->done.load() ? 0 : 1;
    return n;
}

}  // namespace uilayer
