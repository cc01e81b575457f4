#include "platform/process/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool SetCurrentThreadPriority(int priority) {
    // Each step of the Windows scale is five nice levels; the extremes map to
    // the ends of the nice range.
    int nice = -5 * priority;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // On Linux the nice value of PRIO_PROCESS with a thread id is per thread.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace platform
