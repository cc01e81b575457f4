/*
 * Serves the program's monotonic and wall clocks from the kernel, or from fixed values while a
 * ScopedClockForTesting lives. The test object stores its values into atomics before it sets
 * g_fixed. Readers load g_fixed with acquire first, so a reader that sees the flag also sees the
 * values stored before it.
 */
#include "foundation/Clock.h"

#include <time.h>

#include <atomic>
#include <cassert>

namespace {

std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedMonotonicMs{0};
std::atomic<int64_t> g_fixedWallSeconds{0};

int64_t RawMonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated to whole milliseconds: 5 s and 999999999 ns give 5999.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int64_t MonotonicMs() {
    // Counting from the first read keeps the values small, as the engine's
    // timer traces expect.
    static const int64_t start = RawMonotonicMs();
    // The start point is taken on the first call even while the clock is fixed, so real readings
    // after the test count from that first call.
    if (g_fixed.load(std::memory_order_acquire)) return g_fixedMonotonicMs.load(std::memory_order_relaxed);
    return RawMonotonicMs() - start;
}

int64_t WallSeconds() {
    if (g_fixed.load(std::memory_order_acquire)) return g_fixedWallSeconds.load(std::memory_order_relaxed);
    return int64_t(time(nullptr));
}

ScopedClockForTesting::ScopedClockForTesting(int64_t monotonicMs, int64_t wallSeconds) {
    g_fixedMonotonicMs.store(monotonicMs);
    g_fixedWallSeconds.store(wallSeconds);
    // The exchange reports whether a test clock was already active, which the assert rejects.
    bool wasFixed = g_fixed.exchange(true, std::memory_order_acq_rel);
    assert(!wasFixed && "ScopedClockForTesting does not nest");
    (void)wasFixed;
}

// Release pairs with the readers' acquire; from here on both clocks read the kernel again.
ScopedClockForTesting::~ScopedClockForTesting() { g_fixed.store(false, std::memory_order_release); }

void ScopedClockForTesting::SetMonotonicMs(int64_t ms) { g_fixedMonotonicMs.store(ms); }
void ScopedClockForTesting::SetWallSeconds(int64_t seconds) { g_fixedWallSeconds.store(seconds); }
