// The children of ours that run now, as their parent sees them: what the
// end of the process kills before its _exit, and what its last line names.
//
// SpawnProcess registers every child it started that must not outlive us
// (ChildProcess.h's ChildLifetime: never one meant to outlive the program)
// through a pidfd, so a signal never reaches a process that reused a
// reaped child's pid, and the reaping in ChildProcess (WaitProcess,
// IsChildRunning, StopChild) forgets it. A child reaped elsewhere stays
// listed until the end, where its pidfd names nothing any more.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// A child that runs now, named by its argument vector.
void RegisterLiveChild(pid_t pid, const std::vector<std::string>& argv);
// The child is a helper: run to its end for a step (RunProcess,
// RunProcessWithInput), not a service left running.
void MarkLiveChildHelper(pid_t pid);
void ForgetLiveChild(pid_t pid);
// The helpers that run now, each as its program's name and first argument
// ("resolvectl revert"), joined by ", "; empty when none.
std::string LiveHelpers();
// SIGKILL to every child listed (helpers and services alike); the count of
// those the signal reached. For the end that cannot wait for them: none of
// ours that must end with us outlives it, a service that outlived the
// thread that started it (no parent-death signal then) included.
int KillLiveChildren();

}  // namespace platform
