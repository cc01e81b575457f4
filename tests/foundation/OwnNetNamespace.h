// Runs a check in a forked child inside a network namespace of its own, so
// that sockets and lookups there touch nothing of the host. The child's
// loopback is up; the check returns 0 for success or a line number.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/PrivateNetwork.h"

inline int RunInOwnNetNamespace(const std::function<int()>& check) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!UnshareNetwork()) _exit(200);
        _exit(check());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300 + WTERMSIG(status);
}
