// Runs a check in a forked child inside a network namespace of its own, so
// that sockets and lookups there touch nothing of the host. The child's
// loopback is up; the check returns 0 for success or a line number.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/support/BoundedWait.h"
#include "tests/support/PrivateNetwork.h"

inline int RunInOwnNetNamespace(const std::function<int()>& check) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!UnshareNetwork()) _exit(200);
        _exit(check());
    }
    // Longer than any test's child takes; a child that hangs is said and
    // killed, not waited for until ctest's own time-out.
    const auto bound = std::chrono::seconds(300);
    int status = 0;
    if (!bounded::ChildEnded(pid, &status, bound)) {
        std::fprintf(stderr, "%s\n",
                     bounded::RanOut("the test's child in its own network namespace", bound).c_str());
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300 + WTERMSIG(status);
}
