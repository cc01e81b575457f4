/*
 * Hands out shares of one wait budget that is timed from the first draw: with 1000 ms, draws at 0
 * ms and at 1200 ms get 1000 and 0.
 */
#include "ui/ExitBudget.h"

int CExitBudget::Draw() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (!deadline_) deadline_ = now + std::chrono::milliseconds(totalMs_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count();
    draws_.push_back(left > 0 ? int(left) : 0);
    return draws_.back();
}

std::vector<int> CExitBudget::Draws() const {
    std::lock_guard<std::mutex> hold(lock_);
    return draws_;
}
