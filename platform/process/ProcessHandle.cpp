/*
 * Wraps the pidfd system calls and adds a wait that polls the pidfd for readability until a
 * deadline.
 */
#include "platform/process/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

int OpenProcessHandle(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

bool SignalProcessHandle(int handle, int signal) {
    return syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
}

bool ProcessHandleEndsWithin(int handle, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is worked out again from a fixed steady-clock deadline on each pass, so a
        // poll cut short by EINTR resumes with what remains; for example, 1000 ms interrupted
        // after 300 ms polls again for about 700.
        pollfd p{handle, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        int got = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (got > 0) return true;
        if (got == 0 || errno != EINTR) return false;
    }
}

}  // namespace platform
