// The time the program's end may spend waiting for background work that is
// still running (a node look-up stuck in name resolution). The main window's
// wait for its look-ups and the application's join of every job draw on one
// budget, so Exit waits it out once rather than once per waiter. Each waiter
// starts the budget before it asks what is left; the first start counts.
// Any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

inline constexpr int kExitWaitMs = 1000;

class CExitBudget {
public:
    explicit CExitBudget(int totalMs = kExitWaitMs) : totalMs_(totalMs) {}
    CExitBudget(const CExitBudget&) = delete;
    CExitBudget& operator=(const CExitBudget&) = delete;

    // Starts the budget; once started, later calls change nothing.
    void Start();
    // What is left in ms, 0 once spent; the whole budget before Start.
    int RemainingMs() const;

private:
    mutable std::mutex lock_;
    const int totalMs_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // with lock_
};
