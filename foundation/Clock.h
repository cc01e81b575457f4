// The program's one clock.
//
// MonotonicMs: milliseconds since the process first read this clock, never
// going back; for timers, time-outs and idle checks. WallSeconds: unix time,
// for stamps that are stored or sent to a peer.
//
// ScopedClockForTesting replaces both while it lives: they then stand at the
// values the test sets and move only when the test moves them. It is
// process-wide and not nestable; the clock may be read from any thread
// meanwhile. Waits that poll the kernel keep measuring real time.
#pragma once

#include <cstdint>

int64_t MonotonicMs();
int64_t WallSeconds();

class ScopedClockForTesting {
public:
    explicit ScopedClockForTesting(int64_t monotonicMs = 1000000, int64_t wallSeconds = 1700000000);
    ~ScopedClockForTesting();
    ScopedClockForTesting(const ScopedClockForTesting&) = delete;
    ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;

    void SetMonotonicMs(int64_t ms);
    void SetWallSeconds(int64_t seconds);
};
