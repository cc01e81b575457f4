// Waits in tests, each with a bound: a wait that runs out says what it
// waited for, instead of holding the test until ctest's own time-out ends
// it without a word.
//
// Where what hangs cannot be left behind (a thread that must be joined, a
// future of std::async whose destructor waits, a lock the hung thread
// holds), NeedWithin ends the process with that line: in a forked child the
// parent sees the failure, in a test program ctest does.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace bounded {

// The line that names a wait that ran out.
inline std::string RanOut(const std::string& what, std::chrono::milliseconds bound) {
    return "gave up after " + std::to_string(bound.count()) + " ms waiting for " + what;
}

// Asks `done` every 10 ms until it is true: false when `bound` passed first.
inline bool Until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Our child `pid` ended within `bound` (its raw wait status in *status).
// Otherwise it is killed and reaped, and false: nothing of it runs on.
inline bool ChildEnded(pid_t pid, int* status, std::chrono::milliseconds bound) {
    int st = 0;
    pid_t got = 0;
    bool ended = Until(
        [&] {
            do {
                got = waitpid(pid, &st, WNOHANG);
            } while (got < 0 && errno == EINTR);
            return got != 0;
        },
        bound);
    if (!ended) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    if (status) *status = st;
    return got == pid;
}

// Ends our child `pid` (a peer the test started): SIGTERM, then SIGKILL
// once `grace` passed, said on standard error; reaped either way.
inline void EndChild(pid_t pid, std::chrono::milliseconds grace, const std::string& what) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!ChildEnded(pid, nullptr, grace))
        std::fprintf(stderr, "%s still ran %lld ms after SIGTERM: killed\n", what.c_str(),
                     static_cast<long long>(grace.count()));
}

// A future is ready within `bound`.
template <class Future>
bool Ready(const Future& future, std::chrono::milliseconds bound) {
    return future.wait_for(bound) == std::future_status::ready;
}

// Ends the process with the line naming the wait (status 3).
[[noreturn]] inline void EndWaiting(const std::string& what, std::chrono::milliseconds bound) {
    std::fprintf(stderr, "%s\n", RanOut(what, bound).c_str());
    std::fflush(stderr);
    _exit(3);
}

// The future is ready within `bound`, or the process ends saying what it
// waited for.
template <class Future>
void NeedWithin(const Future& future, std::chrono::milliseconds bound, const std::string& what) {
    if (!Ready(future, bound)) EndWaiting(what, bound);
}

}  // namespace bounded
