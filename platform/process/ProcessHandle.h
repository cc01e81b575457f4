// A process held by its pidfd: a number that names the same process for as
// long as the descriptor is open, so a signal sent through it never reaches
// another that took the number meanwhile, and its end is an event to wait
// for (the descriptor reads once the process has ended), not a loop.
#pragma once

#include <sys/types.h>

namespace platform {

// The process `pid`'s pidfd (close-on-exec), or -1 with errno set.
int OpenProcessHandle(pid_t pid);
// Sends `signal` to the process the pidfd stands for; false with errno set.
bool SignalProcessHandle(int handle, int signal);
// Whether the process has ended within `timeoutMs` (0: has ended now).
bool ProcessHandleEndsWithin(int handle, int timeoutMs);

}  // namespace platform
