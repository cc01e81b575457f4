#include "platform/EndGuard.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "platform/CrashSignals.h"
#include "platform/LineOutput.h"
#include "platform/LiveChildren.h"

namespace {

struct GiveBackResult {
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;  // with lock
    bool any = false;       // with lock
};

}  // namespace

CEndGuard::CEndGuard(Ending ending, int deadlineMs, int hardDeadlineMs)
    : ending_(std::move(ending)),
      deadlineMs_(deadlineMs),
      hardDeadlineMs_(hardDeadlineMs),
      status_(ending_.status),
      thread_(&CEndGuard::Run, this) {}

CEndGuard::~CEndGuard() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CEndGuard::Request() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (requested_) return;
        requested_ = true;
        requestedAt_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
}

bool CEndGuard::GiveBackBy(std::chrono::steady_clock::time_point until, bool* any) {
    *any = false;
    if (!ending_.giveBack) return true;
    // Shared with a thread that may outlive this call: _exit ends it.
    auto result = std::make_shared<GiveBackResult>();
    try {
        std::thread([result, giveBack = ending_.giveBack] {
            platform::ScopedAltSignalStack altStack;
            bool any = giveBack();
            {
                std::lock_guard<std::mutex> hold(result->lock);
                result->returned = true;
                result->any = any;
            }
            result->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;  // no thread to give back on: the next start does it
    }
    std::unique_lock<std::mutex> hold(result->lock);
    if (!result->done.wait_until(hold, until, [&] { return result->returned; })) return false;
    *any = result->any;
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
    std::chrono::steady_clock::time_point hardDeadline;
    {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        auto deadline = requestedAt_ + std::chrono::milliseconds(deadlineMs_);
        hardDeadline = requestedAt_ + std::chrono::milliseconds(hardDeadlineMs_);
        if (wake_.wait_until(hold, deadline, [this] { return stopping_; })) return;
    }
    bool any = false;
    bool returned = GiveBackBy(hardDeadline, &any);
    std::string left, unfinished;
    if (!returned) {
        // Named before the kill ends the step's helper.
        if (ending_.unfinished) unfinished = ending_.unfinished();
        if (ending_.leftBehind) left = ending_.leftBehind();
    }
    platform::KillLiveChildren();
    if (ending_.removeRunFiles) ending_.removeRunFiles();
    std::string line;
    if (returned) {
        line = "status: Ended without " + ending_.unanswered;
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
    _exit(status_.load());
}
