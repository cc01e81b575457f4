#include "ui/ExitBudget.h"

void CExitBudget::Start() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (!deadline_) deadline_ = now + std::chrono::milliseconds(totalMs_);
}

int CExitBudget::RemainingMs() const {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    if (!deadline_) return totalMs_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count();
    return left > 0 ? int(left) : 0;
}
