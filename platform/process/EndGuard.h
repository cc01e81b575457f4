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
// child of ours that must end with us (LiveChildren.h: a helper of the
// give-back that does not answer, a service such as smart DNS's resolver
// that outlived the thread that started it; never a child meant to outlive
// the program), removes the run-time files a normal end removes, says in
// one line on standard error whether the network settings were given back
// or which step did not finish and what was left (the next start's repair
// gives that back, as after a crash), and ends the process with _exit (exit()
// would run destructors that the held threads may be using). When its
// give-back returned, what stays is asked (leftBehind), as the normal end
// asks it: "given back" and the normal end's status only when nothing
// stays, else the list and never 0; the line names what the guard waited
// for as it was at the deadline (a give-back step of the normal end's own
// that did not finish in time, or an end that did not answer). A give-back
// that did not return never ends with 0. The line is one write that never
// waits: a paused terminal or a full pipe drops it.
//
// The normal end destroys the guard once it is past everything that could
// hang, whatever moment that is: the guard then stands down (no line, no
// _exit: the program's own status and its exit's flush stand), also when
// its give-back is still running, which then returns into nothing. Which of
// the two ends the process is settled once, under the guard's lock: a guard
// that has begun its end keeps the normal end's thread in the destructor
// until its _exit, so nothing the guard uses is destroyed under it. Any
// thread.
//
// The end has one last line. The normal end says its last status lines
// ("Disconnected!", what was not given back, a cancelled connect) through
// SayLast, which settles under the same lock who has the last word. Once
// they are the normal end's, the guard says nothing and starts no
// give-back (the normal end's has returned); a process that still runs at
// the deadline, held by something after the lines, it ends as soon as the
// lines are out (at the hard deadline at the latest), silently, with the
// status the normal end would give (a failed one's when something stays).
// Once the guard's end has begun, the normal end's lines are not said.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The normal end gets this long; the give-back the rest up to kEndHardMs,
// which leaves the process's end room inside five seconds on a loaded
// machine.
inline constexpr int kEndGuardMs = 2500;
inline constexpr int kEndHardMs = 4000;
static_assert(kEndGuardMs < kEndHardMs && kEndHardMs + 1000 <= 5000,
              "the end's kill and line need their second inside five seconds");

class CEndGuard {
public:
    struct Ending {
        // Gives back the connection's changes; true when there were any.
        // It may still run after the normal end has finished (the guard
        // stood down meanwhile): it must not use what that end destroys.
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
    // The normal end has finished: the guard stands down, or, when its own
    // end has begun, this waits for its _exit.
    ~CEndGuard();
    CEndGuard(const CEndGuard&) = delete;
    CEndGuard& operator=(const CEndGuard&) = delete;

    // The end was asked for: the first call starts the clock.
    void Request();
    // The status the guard's end gives from now on (when its give-back
    // returned; 1 for 0 when it did not).
    void SetStatus(int status) { status_.store(status); }

    // Says the normal end's last status lines (`say`, on the calling
    // thread, never under a lock of the guard's) unless the live guard's
    // own end has begun; after an asked-for end it stands that guard's line
    // down first. Without an asked-for end `say` just runs (a disconnect
    // while the program goes on is no end). False when not said. Any
    // thread; it never waits for the guard's end.
    static bool SayLast(const std::function<void()>& say);

private:
    // Shared with the give-back's thread, which may outlive the guard.
    struct Shared;

    // The live guard, for SayLast (a process has one end), and its lock;
    // never destroyed: SayLast may come during the exit's destructors.
    static std::mutex& LiveLock();
    static std::shared_ptr<Shared>& Live();

    void Run();
    // Starts the give-back on a thread of its own; false when none could
    // start.
    bool StartGiveBack();

    const Ending ending_;
    const int deadlineMs_;
    const int hardDeadlineMs_;
    std::atomic<int> status_;
    const std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
