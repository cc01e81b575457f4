// The end guard's hard deadline with a give-back whose helper never
// returns, in a child of the test: the guard ends that child by the
// program's own deadlines (within five seconds of the request), kills the
// helper first, and its line names the step that did not finish.
#include "platform/EndGuard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/LiveChildren.h"
#include "tests/support/TempFolder.h"

namespace {

std::string ReadAll(int fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
    close(fd);
    return all;
}

// Whether the process `pid` ends (or had) within ms.
bool GoneWithin(pid_t pid, int ms) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    bool gone = poll(&p, 1, ms) == 1;
    close(fd);
    return gone;
}

TEST(EndGuard, AHelperOfTheGiveBackThatNeverReturnsIsKilledByTheHardDeadline) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    TempFolder folder("endguard");
    ASSERT_FALSE(folder.path().empty());
    // A stand-in for the resolver's helper that never answers; it tells
    // its pid first.
    const std::string helper = folder.path() + "/resolvectl";
    {
        std::ofstream script(helper);
        script << "#!/bin/sh\necho $$ >&2\nexec sleep 600\n";
    }
    chmod(helper.c_str(), 0755);
    int err[2], pids[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(pids), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(pids[0]);
        alarm(20);  // a guard that never ends the process fails in seconds
        // The program's own deadlines.
        CEndGuard guard(
            {[&] {
                 platform::SpawnOptions options;
                 options.stderrFd = pids[1];
                 platform::RunProcess(helper, {"resolvectl", "revert", "orvex1"}, options, nullptr, -1);
                 return true;
             },
             [] { return std::string("the resolver file"); },
             [] { return "the resolver file (" + platform::LiveHelpers() + ")"; }, nullptr, 5});
        guard.Request();
        for (;;) pause();
    }
    close(err[1]);
    close(pids[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::string said = ReadAll(err[0]);
    // Its line only: a helper that outlived the end still holds the pipe.
    std::string pidLine;
    char ch;
    while (pidLine.find('\n') == std::string::npos && read(pids[0], &ch, 1) == 1) pidLine += ch;
    close(pids[0]);
    pid_t helperPid = pid_t(std::atol(pidLine.c_str()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
    EXPECT_GE(tookMs, kEndHardMs - 100);
    EXPECT_LT(tookMs, 5000) << "the hard deadline leaves the end no room inside five seconds";
    EXPECT_EQ(
        said,
        "status: Ended at its deadline: the resolver file (resolvectl revert) did not finish; the resolver "
        "file not given back in time; the next start gives them back.\n");
    ASSERT_GT(helperPid, 0) << "the helper never started";
    bool gone = GoneWithin(helperPid, 2000);
    if (!gone) kill(helperPid, SIGKILL);
    EXPECT_TRUE(gone) << "the give-back's helper outlived the end";
}

}  // namespace
