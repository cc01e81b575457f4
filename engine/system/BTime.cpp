/*
 * Passes the engine's clock straight through to foundation's monotonic millisecond clock.
 */
#include "engine/system/BTime.h"

#include "foundation/Clock.h"

void BTime_Init(void) { (void)MonotonicMs(); }

btime_t btime_gettime(void) { return MonotonicMs(); }
