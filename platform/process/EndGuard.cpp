#include "platform/process/EndGuard.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/process/CrashSignals.h"
#include "platform/process/LiveChildren.h"
#include "platform/text/LineOutput.h"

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
    // The normal end's last lines after the request (SayLast) are its: the
    // guard's end, if it comes, says nothing, and comes once they are out.
    bool lastClaimed = false;  // with lock
    bool lastSaid = false;     // with lock
    // The guard's end has begun: the normal end's lines are not said.
    bool ending = false;  // with lock
};

std::mutex& CEndGuard::LiveLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<CEndGuard::Shared>& CEndGuard::Live() {
    static auto* live = new std::shared_ptr<Shared>;
    return *live;
}

CEndGuard::CEndGuard(Ending ending, int deadlineMs, int hardDeadlineMs)
    : ending_(std::move(ending)),
      deadlineMs_(deadlineMs),
      hardDeadlineMs_(hardDeadlineMs),
      status_(ending_.status),
      shared_(std::make_shared<Shared>()),
      thread_(&CEndGuard::Run, this) {
    std::lock_guard<std::mutex> hold(LiveLock());
    Live() = shared_;
}

CEndGuard::~CEndGuard() {
    {
        std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->finished = true;
    }
    shared_->wake.notify_all();
    // A guard whose end has begun never returns from Run: this thread waits
    // here for its _exit, with everything the guard uses still in place
    // (SayLast still finds it).
    thread_.join();
    std::lock_guard<std::mutex> hold(LiveLock());
    if (Live() == shared_) Live().reset();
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

bool CEndGuard::SayLast(const std::function<void()>& say) {
    std::shared_ptr<Shared> live;
    {
        std::lock_guard<std::mutex> hold(LiveLock());
        live = Live();
    }
    bool claimed = false;
    if (live) {
        std::lock_guard<std::mutex> hold(live->lock);
        if (live->ending) return false;
        claimed = live->lastClaimed = live->requested;
    }
    // Outside the guard's lock: what holds the lines holds this thread
    // only, and the hard deadline still ends the process.
    say();
    if (claimed) {
        {
            std::lock_guard<std::mutex> hold(live->lock);
            live->lastSaid = true;
        }
        live->wake.notify_all();
    }
    return true;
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
    std::string atDeadline;
    bool started = false;
    if (!shared.lastClaimed) {
        // What the normal end was doing at the deadline: a give-back step of
        // its own (it answered, but did not finish in time), or nothing of
        // the machine's (it did not answer). Asked before ours starts.
        hold.unlock();
        atDeadline = ending_.unfinished ? ending_.unfinished() : std::string();
        hold.lock();
    }
    if (shared.finished) return;
    if (!shared.lastClaimed) {
        if (!ending_.giveBack) {
            shared.returned = true;
        } else {
            hold.unlock();
            started = StartGiveBack();
            hold.lock();
        }
    }
    // The normal end's last lines may come while the give-back runs (it
    // waits for the normal end's own): once they are claimed the guard
    // waits for them to be out, no longer than the hard deadline.
    shared.wake.wait_until(hold, hardDeadline, [&] {
        return shared.finished || (shared.lastClaimed ? shared.lastSaid : shared.returned || !started);
    });
    // The one moment that settles it: a normal end that finished first
    // keeps its status and its exit; one that finishes later waits in the
    // destructor for the _exit below, and its last lines, if not claimed
    // yet, stay unsaid.
    if (shared.finished) return;
    shared.ending = true;
    const bool quiet = shared.lastClaimed, returned = shared.returned, any = shared.any;
    hold.unlock();
    std::string left, unfinished;
    // What stays is asked as the normal end asks it: only what a give-back
    // step answered for is given back.
    if (ending_.leftBehind) left = ending_.leftBehind();
    // Named before the kill ends the step's helper.
    if (!quiet && !returned && ending_.unfinished) unfinished = ending_.unfinished();
    platform::KillLiveChildren();
    if (ending_.removeRunFiles) ending_.removeRunFiles();
    int status = status_.load();
    if (quiet) _exit(!left.empty() && status == 0 ? 1 : status);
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
    _exit((!returned || !left.empty()) && status == 0 ? 1 : status);
}
