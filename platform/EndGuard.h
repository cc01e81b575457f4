// CEndGuard: an asked-for end that ends the process whatever the thread
// that runs its normal end does.
//
// The normal end runs on one thread that something outside can hold: the
// window's Exit on the UI thread (any client of the display can hold it: a
// server grab, a window size that has Qt paint gigabytes, a malformed
// setting Qt parses for minutes), larkmoor-connect's disconnect on its main
// thread (a node test that waits out its time, a helper that does not
// answer). So the end signals and `--quitall` start the guard's clock
// (Request) from the threads that receive them, as they ask for the normal
// end.
//
// When the process still runs kEndGuardMs later, the guard starts the
// give-back (the disconnect's own code, which waits for a disconnect or a
// connect step running elsewhere) on a thread of its own, and waits for it
// until kEndHardMs after the request, no longer: a step of it may wait on a
// lock, a child or the kernel for as long as they like. Then it kills every
// child of ours still running (LiveChildren.h: a helper of the give-back
// that does not answer would outlive us as root), removes the run-time
// files a normal end removes, says in one line on standard error whether
// the network settings were given back or which step did not finish and
// what was left (the next start's repair gives that back, as after a
// crash), and ends the process with _exit and the status a normal end gives
// (exit() would run destructors that the held threads may be using). The
// line is one write that never waits: a paused terminal or a full pipe
// drops it.
//
// The normal end destroys the guard once it is past everything that could
// hang (the clock stops; the thread is joined). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The normal end gets this long; the give-back the rest up to kEndHardMs,
// which leaves the process's end room inside five seconds on a loaded
// machine.
inline constexpr int kEndGuardMs = 2500;
inline constexpr int kEndHardMs = 4000;

class CEndGuard {
public:
    struct Ending {
        // Gives back the connection's changes; true when there were any.
        std::function<bool()> giveBack;
        // What is not given back yet, named for the line ("routes, the
        // resolver file"); empty when nothing. Asked while giveBack may
        // still hold its locks: it must not wait for them.
        std::function<std::string()> leftBehind;
        // Names the give-back step that runs now, with its helper ("the
        // resolver file (resolvectl revert)"); empty when none. Asked, like
        // leftBehind, while the step may hold its locks.
        std::function<std::string()> unfinished;
        // Removes the run-time files a normal end removes.
        std::function<void()> removeRunFiles;
        int status = 0;
        // Whose end did not come, for the line when the give-back returned.
        std::string unanswered = "the window, which did not answer";
    };

    explicit CEndGuard(Ending ending, int deadlineMs = kEndGuardMs, int hardDeadlineMs = kEndHardMs);
    ~CEndGuard();
    CEndGuard(const CEndGuard&) = delete;
    CEndGuard& operator=(const CEndGuard&) = delete;

    // The end was asked for: the first call starts the clock.
    void Request();
    // The status the guard's end gives from now on.
    void SetStatus(int status) { status_.store(status); }

private:
    void Run();
    // The give-back on a thread of its own; true when it returned by
    // `until`, with *any its answer.
    bool GiveBackBy(std::chrono::steady_clock::time_point until, bool* any);

    const Ending ending_;
    const int deadlineMs_;
    const int hardDeadlineMs_;
    std::atomic<int> status_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool requested_ = false;                             // with lock_
    bool stopping_ = false;                              // with lock_
    std::chrono::steady_clock::time_point requestedAt_;  // with lock_
    std::thread thread_;
};
