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
};

// Whatever is still listed when the process ends: a std::thread destroyed
// joinable would abort the exit, so finished jobs are joined and any other
// is let go (its record left allocated, as the thread still writes to it).
struct JobList {
    std::list<std::unique_ptr<Job>> jobs;
    ~JobList() {
        for (auto& j : jobs) {
            if (j->done.load()) {
                j->thread.join();
            } else {
                j->thread.detach();
                (void)j.release();
            }
        }
    }
};

// Never destroyed: a job let go at the end may still take them while the
// process's static destructors run.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_jobEnded = *new std::condition_variable;  // with g_lock
JobList g_list;                                                      // guarded by g_lock
std::list<std::unique_ptr<Job>>& g_jobs = g_list.jobs;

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
        std::lock_guard<std::mutex> hold(g_lock);
        raw->done.store(true);
        g_jobEnded.notify_all();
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
    std::list<std::unique_ptr<Job>> all;
    {
        std::unique_lock<std::mutex> hold(g_lock);
        g_jobEnded.wait_for(hold, std::chrono::milliseconds(limitMs), [] {
            for (auto& j : g_jobs)
                if (!j->done.load()) return false;
            return true;
        });
        all.swap(g_jobs);
    }
    bool allJoined = true;
    for (auto& j : all) {
        if (j->done.load()) {
            j->thread.join();
        } else {
            // Its Job record goes with `all`; the thread still writes to it,
            // so that record is left allocated.
            j->thread.detach();
            (void)j.release();
            allJoined = false;
        }
    }
    return allJoined;
}

int RunningJobs() {
    std::lock_guard<std::mutex> hold(g_lock);
    int n = 0;
    for (auto& j : g_jobs) n += j->done.load() ? 0 : 1;
    return n;
}

}  // namespace uilayer
