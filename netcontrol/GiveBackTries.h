// A give-back's delete that the kernel refused, or did not answer, is
// tried again before the give-back speaks: a refusal may pass (another
// program's change in flight, a queue full for a moment), and a verdict
// said before the last try would not be the machine's. The tries are few,
// a short pause apart, and none begins once the step has run for its
// window, so a delete whose answer never comes costs the end one wait, not
// several: the end's deadline (platform/process/EndGuard.h) holds.
#pragma once

#include <chrono>
#include <thread>

#include "netcontrol/GiveBackAnswer.h"

struct GiveBackTries {
    int tries = 3;
    int pauseMs = 100;
    int windowMs = 1000;
};

// Runs `attempt` (which tries again what still stays and answers for all of
// it) until it answers kGone or the bound ends the tries; its last answer.
template <typename Attempt>
GiveBackAnswer TryUntilGone(Attempt attempt, const GiveBackTries& bound = {}) {
    using Clock = std::chrono::steady_clock;
    const auto pause = std::chrono::milliseconds(bound.pauseMs);
    const auto window = Clock::now() + std::chrono::milliseconds(bound.windowMs);
    GiveBackAnswer answer = attempt();
    for (int tried = 1; !IsGone(answer) && tried < bound.tries && Clock::now() + pause < window; ++tried) {
        std::this_thread::sleep_for(pause);
        answer = attempt();
    }
    return answer;
}
