// Processes over /proc: listing by executable name and terminating.
//
// A process's executable name is the file name of its /proc/<pid>/exe link
// (kernel threads have none and are never listed). Termination refuses pid
// 1, the calling process and kernel threads. Thread-safe.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace platform {

// File name of the process's executable; empty when it cannot be read.
std::string ProcessExecutableName(pid_t pid);

// Real user id of the process from /proc/<pid>/status; false when gone.
bool ProcessRealUid(pid_t pid, uid_t* uid);
// Every process whose executable file name equals `name` ignoring ASCII case.
std::vector<pid_t> FindProcessesByExecutableName(const std::string& name);
// The same, only processes whose real user is `owner`.
std::vector<pid_t> FindProcessesByExecutableName(const std::string& name, uid_t owner);

// Sends SIGKILL. False (errno set) for a refused or vanished process.
bool TerminateProcessById(pid_t pid);

}  // namespace platform
