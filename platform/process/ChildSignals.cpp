#include "platform/process/ChildSignals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdint>

namespace platform {

void ResetSignalsInChild(ChildRuns runs) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } byDefault{SIG_DFL, 0, nullptr, 0};
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        // The library's own: the real-time signals below the first it hands out.
        if (runs == ChildRuns::kOurCode && s >= 32 && s < SIGRTMIN) continue;
        syscall(SYS_rt_sigaction, s, &byDefault, nullptr, sizeof(uint64_t));
    }
}

bool DieWithParent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // A parent that died before the line above has handed us over already.
    return getppid() == parent;
}

}  // namespace platform
