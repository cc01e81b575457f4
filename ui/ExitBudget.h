// The time the program's end may spend waiting for background work that is
// still running (a node look-up stuck in name resolution). The main window's
// wait for its look-ups and the application's join of every job draw on one
// budget, so Exit waits it out once rather than once per waiter. The first
// draw starts the budget. Any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

inline constexpr int kExitWaitMs = 1000;

class CExitBudget {
public:
    explicit CExitBudget(int totalMs = kExitWaitMs) : totalMs_(totalMs) {}
    CExitBudget(const CExitBudget&) = delete;
    CExitBudget& operator=(const CExitBudget&) = delete;

    // One waiter's share: what is left in ms, 0 once spent; the first draw
    // starts the budget and gets all of it.
    int Draw();
    // Every draw's share in ms, in order. An exit that waited the budget
    // out once, by two waiters, reads {total, 0}: a clock cannot make that
    // late, as it can a wait timed from outside.
    std::vector<int> Draws() const;

private:
    mutable std::mutex lock_;
    const int totalMs_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // with lock_
    std::vector<int> draws_;                                         // with lock_
};
