// The engine's monotonic millisecond clock: foundation's clock, so that a
// test's ScopedClockForTesting moves the engine's timers too. Process-wide;
// btime_gettime may be called from any thread.
#pragma once

#include <stdint.h>

typedef int64_t btime_t;

// Starts the clock's count; later reads are milliseconds since the first.
void BTime_Init(void);
btime_t btime_gettime(void);
