// CEndGuard: an asked-for end that ends the process whatever its UI thread
// does.
//
// The window's Exit is the program's normal end and runs on the UI thread,
// which any client of the display can hold: a server grab, a window size
// that has Qt paint gigabytes, a malformed setting Qt parses for minutes.
// So the end signals and `--quitall` start the guard's clock (Request) from
// the threads that receive them, as they ask the window for its Exit. When
// the process still runs kEndGuardMs later, the guard's own thread runs the
// Ending: it gives back what the connection changed (the disconnect's own
// code, which waits for a disconnect running elsewhere and never runs beside
// it), says so in one status line on standard error, removes the run-time
// files a normal end removes, and ends the process with _exit and the
// status a normal end gives (exit() would run destructors that the held UI
// thread may be using). The deadline leaves the Ending the rest of five
// seconds.
//
// The normal end destroys the guard once it is past everything that could
// hang (the clock stops; the thread is joined). Any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

inline constexpr int kEndGuardMs = 4000;

class CEndGuard {
public:
    struct Ending {
        // Gives back the connection's changes; true when there were any.
        std::function<bool()> giveBack;
        // Removes the run-time files a normal end removes.
        std::function<void()> removeRunFiles;
        int status = 0;
    };

    explicit CEndGuard(Ending ending, int deadlineMs = kEndGuardMs);
    ~CEndGuard();
    CEndGuard(const CEndGuard&) = delete;
    CEndGuard& operator=(const CEndGuard&) = delete;

    // The end was asked for: the first call starts the clock.
    void Request();

private:
    void Run();

    const Ending ending_;
    const int deadlineMs_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool requested_ = false;  // with lock_
    bool stopping_ = false;   // with lock_
    std::thread thread_;
};
