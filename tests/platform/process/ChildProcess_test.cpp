#include "platform/process/ChildProcess.h"
#include "platform/desktop/DesktopUser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process/HungHelpers.h"
#include "platform/process/LiveChildren.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadThatEnds.h"

using namespace platform;

TEST(ChildProcess, RunsWithArgumentVectorAndCollectsOutput) {
    std::string out;
    // A shell metacharacter reaches the program as plain text.
    EXPECT_EQ(RunProcess("/bin/echo", {"echo", "a;b", "$(x)"}, {}, &out, 5000), 0);
    EXPECT_EQ(out, "a;b $(x)\n");
    out.clear();
    EXPECT_EQ(RunProcess("/bin/sh", {"sh", "-c", "exit 3"}, {}, &out, 5000), 3);
}

// What runs is the file behind the descriptor, not whatever the path names.
TEST(ChildProcess, ExecutesTheGivenDescriptor) {
    int fd = open("/bin/echo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SpawnOptions o;
    o.execFd = fd;
    std::string out;
    EXPECT_EQ(RunProcess("/nonexistent/prog", {"prog", "from", "fd"}, o, &out, 5000), 0);
    close(fd);
    EXPECT_EQ(out, "from fd\n");
}

// The programs ignore SIGPIPE, whoever started us may have left any other
// signal ignored, the C library's own two (32, 33) included, and every
// thread but the signal reader blocks the end signals: a child gets every
// default back and an empty mask, or a broken pipe would leave it writing
// into nothing and SIGTERM would not end it.
TEST(ChildProcess, AChildIgnoresAndBlocksNoSignalOfOurs) {
    // Through the kernel's call: the C library refuses 32 and 33.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } ignored{SIG_IGN, 0, nullptr, 0}, before[3];
    const int reserved[] = {SIGPIPE, 32, 33};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(syscall(SYS_rt_sigaction, reserved[i], &ignored, &before[i], sizeof(uint64_t)), 0);
    sigset_t ends, mask;
    sigemptyset(&ends);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&ends, s);
    pthread_sigmask(SIG_BLOCK, &ends, &mask);
    std::string out;
    EXPECT_EQ(RunProcess("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, &out, 5000),
              0);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (int i = 0; i < 3; ++i) syscall(SYS_rt_sigaction, reserved[i], &before[i], nullptr, sizeof(uint64_t));
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// The kernel kills a child when the thread that started it ends, and so
// whenever we end, however (a kill, the end guard's _exit): no helper of
// ours runs on after us. A child run as another user too: a change of ids
// clears the parent-death signal, so it is set after them. One that must
// outlive its starting thread (a service started from a connect's worker)
// says so and stays.
TEST(ChildProcess, AChildDiesWithTheThreadThatStartedIt) {
    DesktopAccount nobody;
    const bool root = geteuid() == 0 && LookupAccount(65534, &nobody);
    for (bool asUser : {false, true}) {
        if (asUser && !root) GTEST_SKIP() << "as another user: needs root and the user nobody";
        for (ChildLifetime lifetime : {ChildLifetime::kStarterThread, ChildLifetime::kProgram}) {
            const bool dies = lifetime == ChildLifetime::kStarterThread;
            SCOPED_TRACE(std::string(asUser ? "as nobody, " : "as root, ") +
                         (dies ? "a helper" : "a service"));
            SpawnOptions o = asUser ? SpawnAsAccount(nobody, {}) : SpawnOptions();
            o.lifetime = lifetime;
            pid_t pid = -1;
            ASSERT_TRUE(RunOnThreadThatEnds([&] { pid = SpawnProcess("/bin/sleep", {"sleep", "60"}, o); }));
            ASSERT_GT(pid, 0);
            int status = 0;
            if (dies) {
                // Generous: the kill comes as the thread ends.
                ASSERT_TRUE(WaitProcess(pid, 20000, &status))
                    << "the child outlived the thread that started it";
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            } else {
                EXPECT_FALSE(WaitProcess(pid, 300, &status)) << "a child told to stay ended: " << status;
                StopChild(pid, 0);
            }
        }
    }
}

TEST(ChildProcess, RefusesRelativeOrMissingExecutables) {
    errno = 0;
    EXPECT_EQ(SpawnProcess("echo", {"echo"}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SpawnProcess("/nonexistent/prog", {"prog"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ChildProcess, ClosesOurDescriptorsAndSetsEnvironment) {
    int fd = open("/dev/null", O_RDONLY);
    int keep = fcntl(fd, F_DUPFD, 200);  // not close-on-exec, far from ls's own
    close(fd);
    ASSERT_GE(keep, 200);
    std::string out;
    SpawnOptions o;
    o.environment = {"ONLY=1"};
    EXPECT_EQ(RunProcess("/bin/sh", {"sh", "-c", "ls /proc/self/fd | tr '\\n' ' '; env | grep -c ."}, o, &out,
                         5000),
              0);
    close(keep);
    // 0-2, and the descriptor ls opens for the folder; sh adds PWD and the like.
    EXPECT_EQ(out.find(" " + std::to_string(keep) + " "), std::string::npos) << out;
    EXPECT_EQ(out.find("HOME"), std::string::npos);
}

TEST(ChildProcess, RunsAsAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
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
    EXPECT_EQ(out.find(" 0"), std::string::npos) << "root's groups must not leak: " << out;
}

// Started from a root shell on a terminal (as sudo leaves it), a child of
// the desktop user must not reach that terminal: it gets its own session,
// no controlling terminal, no terminal descriptor and an environment of its
// own.
TEST(ChildProcess, AnotherUsersChildLeavesOurTerminalAndEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount nobody;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    const char* script =
        "if (exec 3</dev/tty) 2>/dev/null; then echo tty=open; else echo tty=none; fi;"
        "for f in 0 1 2; do [ -t $f ] && echo fd$f=tty; done;"
        "read -r pid comm state ppid pgrp sid ttynr rest </proc/$$/stat;"
        "echo pid=$pid; echo sid=$sid; echo ttynr=$ttynr; env";
    ChildReport child = RunInChild([&](std::string& out) {
        // The stand-in for the root shell's process: a terminal of its own
        // as controlling terminal and on every standard descriptor.
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || setsid() < 0 ||
            ioctl(slave, TIOCSCTTY, 0) != 0)
            return 2;
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        setenv("HOME", "/root", 1);
        setenv("LARKMOOR_SECRET", "root-only", 1);
        setenv("QT_PLUGIN_PATH", "/root/plugins", 1);
        setenv("DISPLAY", ":77", 1);
        SpawnOptions o = SpawnAsAccount(nobody, DesktopSessionEnvironment(nobody));
        o.stdinFd = 0;
        o.stderrFd = 2;
        int rc = RunProcess("/bin/sh", {"sh", "-c", script}, o, &out, 10000);
        // Root's own environment is refused for such a child.
        SpawnOptions inherit = o;
        inherit.inheritEnvironment = true;
        if (SpawnProcess("/bin/true", {"true"}, inherit) != -1 || errno != EINVAL)
            out += "inherit=accepted\n";
        return rc == 0 ? 0 : 3;
    });
    const std::string& out = child.text;
    ASSERT_TRUE(child.exitedWithZero) << out;

    std::map<std::string, std::string> values = ParseReport(out);
    EXPECT_EQ(values["tty"], "none") << out;
    EXPECT_EQ(values["sid"], values["pid"]) << "a session of its own\n" << out;
    EXPECT_EQ(values["ttynr"], "0") << "no controlling terminal\n" << out;
    for (const char* fd : {"fd0", "fd1", "fd2"})
        EXPECT_EQ(values.count(fd), 0u) << fd << " is a terminal\n" << out;
    EXPECT_EQ(values.count("inherit"), 0u);

    EXPECT_EQ(values["HOME"], nobody.home);
    EXPECT_EQ(values["USER"], nobody.name);
    EXPECT_EQ(values["LOGNAME"], nobody.name);
    EXPECT_EQ(values["SHELL"], nobody.shell);
    EXPECT_EQ(values["DISPLAY"], ":77");
    const std::set<std::string> allowed = {
        "HOME", "USER", "LOGNAME", "SHELL", "PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
        "DESKTOP_SESSION", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "LANG", "LANGUAGE", "PWD",
        // the script's own
        "tty", "pid", "sid", "ttynr", "fd0", "fd1", "fd2"};
    for (const auto& [name, value] : values)
        EXPECT_TRUE(allowed.count(name) || name.rfind("LC_", 0) == 0)
            << name << "=" << value << " leaked into the child";
}

namespace {

// The descriptors this process holds now.
size_t OpenDescriptors() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// `pid` names no process at all: not running, and reaped (a zombie still
// takes a signal).
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// A helper past its time is stopped and reaped before its runner returns,
// through either runner; it is no longer listed among the live children.
TEST(ChildProcess, TimeoutStopsTheChild) {
    const std::string listedBefore = LiveHelpers();
    TempFolder folder("late");
    ASSERT_FALSE(folder.path().empty());
    const std::string helper = folder.path() + "/helper", pidFile = folder.path() + "/pid";
    {
        std::ofstream script(helper);
        script << "#!/bin/sh\necho $$ > " << pidFile << "\nexec sleep 30\n";
    }
    chmod(helper.c_str(), 0755);
    std::string out;
    EXPECT_EQ(RunProcess(helper, {"helper", "dns"}, {}, &out, 300), -1);
    pid_t first = 0;
    std::ifstream(pidFile) >> first;
    ASSERT_GT(first, 0) << "the helper did not start";
    EXPECT_TRUE(Gone(first)) << "RunProcess left the helper past its time running or unreaped";
    // Without a round on this thread the helper that hung is started again.
    ProcessOutcome late = RunProcessWithInput(helper, {"helper", "revert"}, {}, "", 300);
    EXPECT_TRUE(late.timedOut);
    ASSERT_GT(late.pid, 0);
    EXPECT_TRUE(Gone(late.pid)) << "RunProcessWithInput left the helper past its time running or unreaped";
    EXPECT_EQ(LiveHelpers(), listedBefore);

    pid_t pid = SpawnProcess("/bin/sleep", {"sleep", "30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(IsChildRunning(pid));
    StopChild(pid, 1000);
    EXPECT_FALSE(IsChildRunning(pid));
    EXPECT_TRUE(Gone(pid));
}

// Every way a child of ours is reaped takes it off the live list and closes
// the descriptor the list held for it: a list that kept it would hold one
// descriptor per helper run for the rest of the program, and the end would
// name it as running. Measured against this test's own start, whatever ran
// before it in the process.
TEST(ChildProcess, AReapedChildLeavesTheLiveList) {
    const std::string listedBefore = LiveHelpers();
    const size_t heldBefore = OpenDescriptors();
    for (int round = 0; round < 5; ++round) {
        std::string out;
        EXPECT_EQ(RunProcess("/bin/true", {"true"}, {}, &out, 5000), 0);
        EXPECT_EQ(RunProcessWithInput("/bin/cat", {"cat"}, {}, "in", 5000).output, "in");
        pid_t waited = SpawnProcess("/bin/true", {"true"});
        ASSERT_GT(waited, 0);
        EXPECT_TRUE(WaitProcess(waited, 5000));
        pid_t looked = SpawnProcess("/bin/true", {"true"});
        ASSERT_GT(looked, 0);
        EXPECT_TRUE(bounded::Until([&] { return !IsChildRunning(looked); }, std::chrono::seconds(5)))
            << bounded::RanOut("/bin/true to end", std::chrono::seconds(5));
        pid_t stopped = SpawnProcess("/bin/sleep", {"sleep", "30"});
        ASSERT_GT(stopped, 0);
        StopChild(stopped, 1000);
    }
    EXPECT_EQ(OpenDescriptors(), heldBefore) << "descriptors left by 25 children reaped";
    EXPECT_EQ(LiveHelpers(), listedBefore) << "helpers reaped still listed";
}

// A helper that does not answer costs its time once per round: a stand-in
// that counts its starts and hangs is started once however often it is
// called, each later call failing at once (through either runner); another
// helper is not held by it. The memory is the round's thread's alone and
// ends with the round: another thread (a give-back's) starts the helper
// anew while the round runs, and so does the same thread once it ended.
TEST(ChildProcess, AHungHelperIsWaitedForOncePerRound) {
    TempFolder folder("hung");
    ASSERT_FALSE(folder.path().empty());
    const std::string helper = folder.path() + "/helper", starts = folder.path() + "/starts";
    {
        std::ofstream script(helper);
        script << "#!/bin/sh\necho started >> " << starts << "\nexec sleep 60\n";
    }
    chmod(helper.c_str(), 0755);
    auto startsSoFar = [&] {
        std::ifstream in(starts);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    using Clock = std::chrono::steady_clock;
    auto round = std::make_unique<HelperRound>();
    for (int call = 0; call < 4; ++call) {
        Clock::time_point before = Clock::now();
        bool failed = call % 2 == 0 ? RunProcess(helper, {"helper", "dns"}, {}, nullptr, 300) == -1
                                    : RunProcessWithInput(helper, {"helper", "revert"}, {}, "", 300).timedOut;
        auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
        EXPECT_TRUE(failed) << "call " << call;
        if (call > 0) {
            EXPECT_LT(tookMs, 250) << "call " << call << " waited out the hung helper again";
        }
    }
    EXPECT_EQ(startsSoFar(), 1);
    std::string out;
    EXPECT_EQ(RunProcess("/bin/echo", {"echo", "other"}, {}, &out, 5000), 0) << "another helper was held";
    std::thread([&] { EXPECT_EQ(RunProcess(helper, {"helper", "dns"}, {}, nullptr, 300), -1); }).join();
    EXPECT_EQ(startsSoFar(), 2) << "another thread did not try the helper again";
    round->End();
    EXPECT_EQ(RunProcess(helper, {"helper", "dns"}, {}, nullptr, 300), -1);
    EXPECT_EQ(startsSoFar(), 3) << "the round's end did not try the helper again";
    EXPECT_EQ(RunProcess(helper, {"helper", "dns"}, {}, nullptr, 300), -1);
    EXPECT_EQ(startsSoFar(), 4) << "a time-out was remembered without a round";
    round.reset();
}

TEST(DesktopUser, SudoThenPkexecThenRealUid) {
    struct Case {
        const char* sudo;
        const char* pkexec;
        uid_t expected;
    } cases[] = {
        {"1000", "2000", 1000},  {nullptr, "2000", 2000},           {"x1", "2000", 2000},
        {"", nullptr, getuid()}, {"4294967295", nullptr, getuid()},
    };
    for (const Case& c : cases) {
        c.sudo ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        c.pkexec ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        EXPECT_EQ(DesktopUser(), c.expected) << (c.sudo ? c.sudo : "-");
    }
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
}

// One reading of who started the program serves the pre-initialiser, the
// environment rule and the desktop user: either name given at all is a
// start by another user, whose uid is the first value that is a number.
TEST(DesktopUser, StarterFromTheEnvironmentArray) {
    struct Case {
        std::vector<const char*> env;
        bool another, known;
        uid_t user;
    } cases[] = {
        {{"HOME=/root"}, false, false, 0},
        {{"SUDO_UID=1000", "PKEXEC_UID=2000"}, true, true, 1000},
        {{"PKEXEC_UID=2000"}, true, true, 2000},
        {{"SUDO_UID=x1", "PKEXEC_UID=2000"}, true, true, 2000},
        {{"SUDO_UID="}, true, false, 0},
        {{"PKEXEC_UID=4294967295"}, true, false, 0},
        {{"SUDO_UID=1000", "SUDO_UID=2000"}, true, true, 1000},  // the first, as getenv
        {{"SUDO_UIDS=1000", "XSUDO_UID=1000", "SUDO_USER=alice"}, false, false, 0},
    };
    for (Case& c : cases) {
        c.env.push_back(nullptr);
        Starter starter = StarterIn(c.env.data());
        EXPECT_EQ(starter.byAnotherUser, c.another) << c.env[0];
        EXPECT_EQ(starter.userKnown, c.known) << c.env[0];
        if (c.known) {
            EXPECT_EQ(starter.user, c.user) << c.env[0];
        }
    }
}
