// The time the program's end may spend waiting for background work that is
// still running (a node look-up stuck in name resolution). The main window's
// wait for its look-ups and the application's join of every job draw on one
// budget, so Exit waits it out once rather than once per waiter. The budget
// starts with the first wait. Any thread.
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

    // What is left in ms, 0 once spent; the first call starts the budget.
    int RemainingMs();

private:
    std::mutex lock_;
    const int totalMs_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // with lock_
};
