// CEndGuard: an asked-for end that ends the process whatever its UI thread
// does.
//
// The window's Exit is the program's normal end and runs on the UI thread,
// which any client of the display can hold: a server grab, a window size
// that has Qt paint gigabytes, a malformed setting Qt parses for minutes.
// So the end signals and `--quitall` start the guard's clock (Request) from
// the threads that receive them, as they ask the window for its Exit.
//
// When the process still runs kEndGuardMs later, the guard starts the
// give-back (the disconnect's own code, which waits for a disconnect or a
// connect step running elsewhere) on a thread of its own, and waits for it
// until kEndHardMs after the request, no longer: a step of it may wait on a
// lock, a child or the kernel for as long as they like. Then it removes the
// run-time files a normal end removes, says in one line on standard error
// whether the network settings were given back or what was left (the next
// start's repair gives that back, as after a crash), and ends the process
// with _exit and the status a normal end gives (exit() would run
// destructors that the held threads may be using). The line is one write
// that never waits: a paused terminal or a full pipe drops it.
//
// The normal end destroys the guard once it is past everything that could
// hang (the clock stops; the thread is joined). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The window's own Exit gets this long; the give-back the rest up to
// kEndHardMs, which leaves the process's end room inside five seconds on a
// loaded machine.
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
        // Removes the run-time files a normal end removes.
        std::function<void()> removeRunFiles;
        int status = 0;
    };

    explicit CEndGuard(Ending ending, int deadlineMs = kEndGuardMs, int hardDeadlineMs = kEndHardMs);
    ~CEndGuard();
    CEndGuard(const CEndGuard&) = delete;
    CEndGuard& operator=(const CEndGuard&) = delete;

    // The end was asked for: the first call starts the clock.
    void Request();

private:
    void Run();
    // The give-back on a thread of its own; true when it returned by
    // `until`, with *any its answer.
    bool GiveBackBy(std::chrono::steady_clock::time_point until, bool* any);

    const Ending ending_;
    const int deadlineMs_;
    const int hardDeadlineMs_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool requested_ = false;                             // with lock_
    bool stopping_ = false;                              // with lock_
    std::chrono::steady_clock::time_point requestedAt_;  // with lock_
    std::thread thread_;
};
