// The end guard, each in a child of the test that the guard ends: by its
// deadlines whether or not the give-back returns, and within five seconds
// of the request by the program's own; a give-back's helper that never
// returns is killed first, and the line names the step that did not finish.
#include "platform/EndGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/LiveChildren.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"

namespace {

// What a child that ends through a guard showed: its exit status, how long
// it ran, and what it said on its standard error (a pipe read here).
struct Ended {
    int status = 0;
    long tookMs = 0;
    std::string said;
};

// Runs `body` in a child whose standard error is a pipe, and waits for the
// child's end, which a guard in `body` brings (body waits with its guard
// alive); an alarm ends a child whose guard never does, so the test fails
// instead of hanging.
template <typename Body>
Ended EndInChild(unsigned alarmSeconds, Body body) {
    Ended ended;
    int err[2];
    if (pipe(err) != 0) return ended;
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        alarm(alarmSeconds);
        body();
        for (;;) pause();
    }
    close(err[1]);
    if (child < 0 || waitpid(child, &ended.status, 0) != child) ended.status = -1;
    ended.tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    ended.said = ReadUntilEnd(err[0]);
    return ended;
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
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    Ended ended = EndInChild(20, [&] {
        close(pids[0]);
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
    });
    close(pids[1]);
    // Its line only: a helper that outlived the end still holds the pipe.
    std::string pidLine;
    char ch;
    while (pidLine.find('\n') == std::string::npos && read(pids[0], &ch, 1) == 1) pidLine += ch;
    close(pids[0]);
    pid_t helperPid = pid_t(std::atol(pidLine.c_str()));
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 5) << ended.status;
    EXPECT_GE(ended.tookMs, kEndHardMs - 100);
    EXPECT_LT(ended.tookMs, 5000) << "the hard deadline leaves the end no room inside five seconds";
    EXPECT_EQ(
        ended.said,
        "status: Ended at its deadline: the resolver file (resolvectl revert) did not finish; the resolver "
        "file not given back in time; the next start gives them back.\n");
    ASSERT_GT(helperPid, 0) << "the helper never started";
    bool gone = GoneWithin(helperPid, 2000);
    if (!gone) kill(helperPid, SIGKILL);
    EXPECT_TRUE(gone) << "the give-back's helper outlived the end";
}

// An asked-for end that the window never finishes: the guard gives back,
// removes the run-time files, says so in one line and ends the process with
// the normal end's status, by its hard deadline whether or not the give-back
// returned (then the line names what was left), and without waiting on a
// standard error that cannot take the line. A guard that goes before its
// deadline (the normal end finished) does nothing.
TEST(EndGuard, EndsAHeldEndByItsDeadline) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    struct Row {
        const char* name;
        bool giveBackReturns;
        bool stderrFull;  // a pipe nobody reads while the guard ends
        std::string said;
    };
    const Row rows[] = {
        {"given back", true, false,
         "given back\nremoved\nstatus: Ended without the window, which did not answer: the network settings "
         "were given back.\n"},
        {"give-back never returns", false, false,
         "removed\nstatus: Ended without the window, which did not answer: routes, the resolver file not "
         "given back in time; the next start gives them back.\n"},
        {"standard error full", true, true, "given back\nremoved\n"},
    };
    constexpr int kDeadlineMs = 50, kHardDeadlineMs = 400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int events[2];
        ASSERT_EQ(pipe(events), 0);
        Ended ended = EndInChild(10, [&] {
            close(events[0]);
            if (row.stderrFull) {
                int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK);
                char filler[4096];
                memset(filler, 'x', sizeof filler);
                while (write(own, filler, sizeof filler) > 0) {
                }
                while (write(own, filler, 1) > 0) {
                }
            }
            // Where the line cannot go, what the guard did goes elsewhere.
            int sayTo = row.stderrFull ? events[1] : 2;
            auto say = [sayTo](const char* text) { (void)!write(sayTo, text, strlen(text)); };
            {
                CEndGuard finished({[&] { return say("the finished end's give-back\n"), true; }, nullptr,
                                    nullptr, [&] { say("the finished end's removal\n"); }, 9},
                                   kDeadlineMs, kHardDeadlineMs);
                finished.Request();
            }
            CEndGuard held({[&] {
                                if (!row.giveBackReturns)
                                    for (;;) pause();
                                return say("given back\n"), true;
                            },
                            [] { return std::string("routes, the resolver file"); }, nullptr,
                            [&] { say("removed\n"); }, 7},
                           kDeadlineMs, kHardDeadlineMs);
            held.Request();
            for (;;) pause();
        });
        close(events[1]);
        const std::string& said = ended.said;
        std::string elsewhere = ReadUntilEnd(events[0]);
        EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 7) << ended.status;
        EXPECT_LT(ended.tookMs, kHardDeadlineMs + 2000);
        if (row.stderrFull) {
            EXPECT_EQ(elsewhere, row.said);
            EXPECT_EQ(said.find("status:"), std::string::npos) << "a line where it could not go";
        } else {
            EXPECT_EQ(said, row.said);
        }
    }
}

}  // namespace
