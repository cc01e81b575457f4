#include "engine/system/BTime.h"

#include <atomic>
#include <time.h>

namespace {
std::atomic<int> g_initialized{0};
btime_t g_start_ms = 0;
std::atomic<btime_t (*)(void)> g_clock{nullptr};

btime_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (btime_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

void BTime_Init(void)
{
    static int once = [] {
        g_start_ms = monotonic_ms();
        g_initialized.store(1, std::memory_order_release);
        return 0;
    }();
    (void)once;
}

btime_t btime_gettime(void)
{
    if (auto fn = g_clock.load(std::memory_order_acquire)) {
        return fn();
    }
    BTime_Init();
    return monotonic_ms() - g_start_ms;
}

void BTime_SetClockForTesting(btime_t (*clock)(void)) { g_clock.store(clock, std::memory_order_release); }
