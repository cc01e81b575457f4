// A test child whose root's folders are its own: whatever lands in /root
// and /run stays there.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "tests/support/BoundedWait.h"
#include "tests/support/HiddenFolder.h"

// Runs `body` in a forked child with a mount namespace of its own and an
// empty tmpfs over /root and /run (the build and sources kept reachable), so
// whatever lands in root's folders stays there; the child's exit code is the count of failed checks.
inline int InChildWithPrivateRoot(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !HideFolder("/root", "mode=0700") || !HideFolder("/run", "mode=0755"))
            _exit(100);
        _exit(body());
    }
    int status = 0;
    if (!bounded::ChildEnded(pid, &status, std::chrono::seconds(60))) {
        std::fprintf(stderr, "%s\n",
                     bounded::RanOut("the child with a private root", std::chrono::seconds(60)).c_str());
        return 200;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}
