/*
 * Checks the millisecond monotonic clock and the seconds wall clock: the real ones advance and
 * stay near the system time, and a scoped test override fixes both, lets each be set alone, is
 * seen by every thread and gives way to the real clocks when it ends.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "foundation/Clock.h"

namespace {

TEST(Clock, RealClockMovesForwardAndCountsFromTheFirstRead) {
    int64_t a = MonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t b = MonotonicMs();
    EXPECT_GE(b - a, 20);
    // The monotonic count starts near zero at the first read, so after a short test it stays far
    // below one day.
    EXPECT_LT(b, 24LL * 3600 * 1000);  // not the machine's uptime
    int64_t wall = WallSeconds(), real = int64_t(time(nullptr));
    EXPECT_LE(std::abs(wall - real), 1);
}

TEST(Clock, TestOverrideHoldsBothClocksUntilItEnds) {
    int64_t before = MonotonicMs();
    {
        ScopedClockForTesting clock(5000, 1700000000);
        struct Step {
            int64_t setMs, setWall;  // -1: left alone
            int64_t wantMs, wantWall;
        } steps[] = {
            {-1, -1, 5000, 1700000000},
            {5000 + 172800, -1, 5000 + 172800, 1700000000},  // monotonic alone
            {-1, 1600000000, 5000 + 172800, 1600000000},     // wall may go back
            {0, 0, 0, 0},
        };
        for (const Step& s : steps) {
            if (s.setMs != -1) clock.SetMonotonicMs(s.setMs);
            if (s.setWall != -1) clock.SetWallSeconds(s.setWall);
            // The sleep shows that overridden clocks do not advance on their own.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(MonotonicMs(), s.wantMs);
            EXPECT_EQ(WallSeconds(), s.wantWall);
        }
        // Other threads see the same fixed values.
        int64_t seen = -1;
        std::thread([&] { seen = MonotonicMs(); }).join();
        EXPECT_EQ(seen, 0);
    }
    EXPECT_GE(MonotonicMs(), before);
    EXPECT_GT(WallSeconds(), 1700000000);
}

}  // namespace
