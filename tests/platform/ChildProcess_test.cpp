/*
 * Checks platform's process helpers: programs run from an argument vector with no shell, the exit
 * status is returned, relative or missing paths are refused, inherited descriptors are closed, the
 * given environment replaces ours, programs run as another account, and timeouts and stopping
 * work. Also checks how DesktopUser chooses a uid from SUDO_UID, PKEXEC_UID and the real uid.
 */
#include "platform/ChildProcess.h"
#include "platform/DesktopUser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace platform;

TEST(ChildProcess, RunsWithArgumentVectorAndCollectsOutput) {
    std::string out;
    // A shell metacharacter reaches the program as plain text.
    EXPECT_EQ(RunProcess("/bin/echo", {"echo", "a;b", "$(x)"}, {}, &out, 5000), 0);
    EXPECT_EQ(out, "a;b $(x)\n");
    out.clear();
    EXPECT_EQ(RunProcess("/bin/sh", {"sh", "-c", "exit 3"}, {}, &out, 5000), 3);
}

TEST(ChildProcess, RefusesRelativeOrMissingExecutables) {
    errno = 0;
    // A relative path is refused with EINVAL rather than searched for in PATH.
    EXPECT_EQ(SpawnProcess("echo", {"echo"}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SpawnProcess("/nonexistent/prog", {"prog"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ChildProcess, ClosesOurDescriptorsAndSetsEnvironment) {
    int fd = open("/dev/null", O_RDONLY);
    // F_DUPFD leaves close-on-exec unset, so only the spawner's own closing keeps this descriptor
    // from the child.
    int keep = fcntl(fd, F_DUPFD, 200);  // not close-on-exec, far from ls's own
    close(fd);
    ASSERT_GE(keep, 200);
    std::string out;
    SpawnOptions o;
    o.environment = {"ONLY=1"};
    EXPECT_EQ(RunProcess("/bin/sh", {"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; env | grep -c ."},
                         o, &out, 5000),
              0);
    close(keep);
    // 0-2, and the descriptor ls opens for the folder; sh adds PWD and the like.
    EXPECT_EQ(out.find(" " + std::to_string(keep) + " "), std::string::npos) << out;
    // The given list replaces the whole environment, so HOME from ours is absent.
    EXPECT_EQ(out.find("HOME"), std::string::npos);
}

TEST(ChildProcess, RunsAsAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    DesktopAccount nobody;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    SpawnOptions o;
    o.asUser = true;
    o.uid = nobody.uid;
    o.gid = nobody.gid;
    o.userName = nobody.name;
    std::string out;
    EXPECT_EQ(RunProcess("/usr/bin/id", {"id", "-u"}, o, &out, 5000), 0);
    EXPECT_EQ(out, "65534\n");
    out.clear();
    EXPECT_EQ(RunProcess("/usr/bin/id", {"id", "-G"}, o, &out, 5000), 0);
    // id -G separates ids with spaces, so " 0" would show root's group after the first entry.
    EXPECT_EQ(out.find(" 0"), std::string::npos) << "root's groups must not leak: " << out;
}

TEST(ChildProcess, TimeoutStopsTheChild) {
    std::string out;
    // The 200 ms timeout ends the 30 s sleep, and RunProcess then returns -1.
    EXPECT_EQ(RunProcess("/bin/sleep", {"sleep", "30"}, {}, &out, 200), -1);
    pid_t pid = SpawnProcess("/bin/sleep", {"sleep", "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(IsChildRunning(pid));
    StopChild(pid, 1000);
    EXPECT_FALSE(IsChildRunning(pid));
}

TEST(DesktopUser, SudoThenPkexecThenRealUid) {
    struct Case {
        const char* sudo;
        const char* pkexec;
        uid_t expected;
    } cases[] = {
        {"1000", "2000", 1000}, {nullptr, "2000", 2000}, {"x1", "2000", 2000},
        {"", nullptr, getuid()}, {"4294967295", nullptr, getuid()},
    };
    for (const Case& c : cases) {
        c.sudo ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        c.pkexec ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        EXPECT_EQ(DesktopUser(), c.expected) << (c.sudo ? c.sudo : "-");
    }
    // Both are cleared so later tests see neither variable.
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
}
