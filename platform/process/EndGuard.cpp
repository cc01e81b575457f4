#include "platform/process/EndGuard.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/desktop/LineOutput.h"
#include "platform/process/CrashSignals.h"
#include "platform/process/LiveChildren.h"

struct CEndGuard::Shared {
    std::mutex lock;
    std::condition_variable wake;
    bool requested = false;                             // with lock
    std::chrono::steady_clock::time_point requestedAt;  // with lock
    // The normal end has finished: the guard stands down, unless its own
    // end had begun (Run, under the lock).
    bool finished = false;  // with lock
    bool returned = false;  // with lock: the give-back returned
    bool any = false;       // with lock: its answer
};

CEndGuard::CEndGuard(Ending ending, int deadlineMs, int hardDeadlineMs)
    : ending_(std::move(ending)),
      deadlineMs_(deadlineMs),
      hardDeadlineMs_(hardDeadlineMs),
      status_(ending_.status),
      shared_(std::make_shared<Shared>()),
      thread_(&CEndGuard::Run, this) {}

CEndGuard::~CEndGuard() {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->finished = true;
    }
    shared_->wake.notify_all();
    // A guard whose end has begun never returns from Run: this thread waits
    // here for its _exit, with everything the guard uses still in place.
    thread_.join();
}

void CEndGuard::Request() {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        if (shared_->requested) return;
        shared_->requested = true;
        shared_->requestedAt = std::chrono::steady_clock::now();
    }
    shared_->wake.notify_all();
}

bool CEndGuard::StartGiveBack() {
    try {
        std::thread([shared = shared_, giveBack = ending_.giveBack] {
            platform::ScopedAltSignalStack altStack;
            bool any = giveBack();
            {
                std::lock_guard<std::mutex> hold(shared->lock);
                shared->returned = true;
                shared->any = any;
            }
            shared->wake.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;  // no thread to give back on: the next start does it
    }
    return true;
}

void CEndGuard::Run() {
    platform::ScopedAltSignalStack altStack;
    // A reader that went away turns the line's write into EPIPE here, not
    // into a signal that would end the process with another status.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Shared& shared = *shared_;
    std::unique_lock<std::mutex> hold(shared.lock);
    shared.wake.wait(hold, [&] { return shared.requested || shared.finished; });
    if (shared.finished) return;
    auto deadline = shared.requestedAt + std::chrono::milliseconds(deadlineMs_);
    auto hardDeadline = shared.requestedAt + std::chrono::milliseconds(hardDeadlineMs_);
    if (shared.wake.wait_until(hold, deadline, [&] { return shared.finished; })) return;
    // What the normal end was doing at the deadline: a give-back step of its
    // own (it answered, but did not finish in time), or nothing of the
    // machine's (it did not answer). Asked before ours starts.
    hold.unlock();
    const std::string atDeadline = ending_.unfinished ? ending_.unfinished() : std::string();
    hold.lock();
    if (shared.finished) return;
    if (!ending_.giveBack) {
        shared.returned = true;
    } else {
        hold.unlock();
        bool started = StartGiveBack();
        hold.lock();
        if (started)
            shared.wake.wait_until(hold, hardDeadline, [&] { return shared.finished || shared.returned; });
    }
    // The one moment that settles it: a normal end that finished first
    // keeps its status and its exit; one that finishes later waits in the
    // destructor for the _exit below.
    if (shared.finished) return;
    const bool returned = shared.returned, any = shared.any;
    hold.unlock();
    std::string left, unfinished;
    // A give-back that returned says what stays as the normal end does: only
    // what its steps answered for is given back.
    if (ending_.leftBehind) left = ending_.leftBehind();
    // Named before the kill ends the step's helper.
    if (!returned && ending_.unfinished) unfinished = ending_.unfinished();
    platform::KillLiveChildren();
    if (ending_.removeRunFiles) ending_.removeRunFiles();
    std::string line;
    if (returned) {
        line = atDeadline.empty() ? "status: Ended without " + ending_.unanswered
                                  : "status: Ended at its deadline: the give-back did not finish in time (" +
                                        atDeadline + ")";
        if (!left.empty())
            line += ": " + left + " not given back.\n";
        else
            line += any ? ": the network settings were given back.\n" : ".\n";
    } else {
        // The give-back did not return: what held it is told, not the
        // normal end, which may well have answered.
        line = unfinished.empty() ? "status: Ended without " + ending_.unanswered
                                  : "status: Ended at its deadline: " + unfinished + " did not finish";
        if (!left.empty())
            line += (unfinished.empty() ? ": " : "; ") + left +
                    " not given back in time; the next start gives them back.\n";
        else
            line += ".\n";
    }
    // One try: the writer thread may be held by the same output, and
    // nothing waits for it past _exit.
    platform::WriteWhatFits(STDERR_FILENO, line);
    // A give-back that did not finish, or left something, is a failed end,
    // whatever the normal end would have said.
    int status = status_.load();
    _exit((!returned || !left.empty()) && status == 0 ? 1 : status);
}
