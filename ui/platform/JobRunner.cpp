#include "ui/platform/JobRunner.h"

#include <atomic>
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

std::mutex g_lock;
std::list<std::unique_ptr<Job>> g_jobs;  // guarded by g_lock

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
        raw->done.store(true);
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

int RunningJobs() {
    std::lock_guard<std::mutex> hold(g_lock);
    int n = 0;
    for (auto& j : g_jobs) n += j->done.load() ? 0 : 1;
    return n;
}

}  // namespace uilayer
