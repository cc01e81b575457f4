// The engine's monotonic millisecond clock. Process-wide; btime_gettime may
// be called from any thread. Tests may install their own clock.
#pragma once

#include <stdint.h>

typedef int64_t btime_t;

void BTime_Init(void);
btime_t btime_gettime(void);

// Replaces the clock (null restores the monotonic one). The function must be
// callable from any thread. For tests that need time to jump.
void BTime_SetClockForTesting(btime_t (*clock)(void));
