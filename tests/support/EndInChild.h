// A process end seen from outside: a piece of a test that ends its process
// (an end guard's _exit, the exit a normal end comes to) runs in a forked
// child, and the test gets the status, the time it took and what the child
// said on its standard output and error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/ChildReport.h"

struct Ended {
    int status = 0;  // the raw wait status; -1: no child
    long tookMs = 0;
    // When its end was seen: for a time measured from a moment inside it.
    std::chrono::steady_clock::time_point endedAt;
    std::string out;   // standard output
    std::string said;  // standard error
};

// Runs `body` in a child whose standard output and error are pipes read
// here once it has ended, and waits for its end, which `body` brings or a
// guard in it does (`body` may wait with its guard alive); an alarm ends a
// child that never ends, so the test fails instead of hanging. Neither
// pipe is read before the child has ended: what the child says must fit
// one (64 KiB), and a child may fill one to see it full.
template <typename Body>
Ended EndInChild(unsigned alarmSeconds, Body body) {
    Ended ended;
    int out[2], err[2];
    if (pipe(out) != 0) return ended;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return ended;
    }
    // Nothing of ours buffered goes out again with the child's exit.
    std::fflush(stdout);
    std::fflush(stderr);
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        alarm(alarmSeconds);
        body();
        for (;;) pause();
    }
    close(out[1]);
    close(err[1]);
    if (child < 0 || waitpid(child, &ended.status, 0) != child) ended.status = -1;
    ended.endedAt = std::chrono::steady_clock::now();
    ended.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(ended.endedAt - started).count();
    ended.out = ReadUntilEnd(out[0]);
    ended.said = ReadUntilEnd(err[0]);
    return ended;
}

// Whether the process `pid` ends (or had) within ms; any process, not only
// a child of ours.
inline bool GoneWithin(pid_t pid, int ms) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    bool gone = poll(&p, 1, ms) == 1;
    close(fd);
    return gone;
}
