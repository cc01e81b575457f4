// Thread priorities in the Windows scale that callers pass around, applied
// to Linux threads as a best effort through the per-thread nice value.
//
// Raising a priority needs CAP_SYS_NICE; without it the call quietly leaves
// the thread as it is (no caller depends on the priority for correctness).
#pragma once

namespace platform {

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Applies the priority to the calling thread. Returns false when the system
// refused (the thread keeps its previous nice value).
bool SetCurrentThreadPriority(int priority);

}  // namespace platform
