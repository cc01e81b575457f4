#include "platform/desktop/AuthorityCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"

using namespace platform;

namespace {

// The desktop user of these tests, with a group of its own besides its
// primary one, and a group only root has while it reads: which groups
// count must show whatever groups the runner has (CI's root has none).
constexpr uid_t kUser = 64301;
constexpr gid_t kUserGroup = 64301, kUsersOtherGroup = 64302, kRootsOtherGroup = 64303;

enum class Start { kRootsOwn, kSudo, kPkexec };

// In a forked child: a mount namespace of its own whose /etc/passwd and
// /etc/group know the test's user, and the start as through sudo or pkexec
// by that user, or root's own. Root then holds kRootsOtherGroup as well.
bool StandFor(Start start, const std::string& folder) {
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID", "XAUTHORITY"}) unsetenv(name);
    std::ifstream passwdIn("/etc/passwd"), groupIn("/etc/group");
    std::ofstream(folder + "/passwd") << passwdIn.rdbuf() << "lkauth:x:" << kUser << ":" << kUserGroup
                                      << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(folder + "/group") << groupIn.rdbuf() << "lkauth:x:" << kUserGroup << ":\n"
                                     << "lkauth-other:x:" << kUsersOtherGroup << ":lkauth\n"
                                     << "lkroot-other:x:" << kRootsOtherGroup << ":\n";
    const gid_t rootsGroups[] = {kRootsOtherGroup};
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((folder + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount((folder + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
        setgroups(1, rootsGroups) != 0)
        return false;
    setenv("LARKMOOR_RUN_DIR", (folder + "/run").c_str(), 1);
    if (start != Start::kRootsOwn)
        setenv(start == Start::kSudo ? "SUDO_UID" : "PKEXEC_UID", std::to_string(kUser).c_str(), 1);
    return true;
}

// What a read of `given` did in this process: the line said, the copy and
// its bytes, and whether the process is as it was (dumpable, its own ids
// and groups).
void ReportACopy(const std::string& given, std::string& out) {
    std::string copy, why;
    if (CopyAuthorityFile(given, &copy, &why)) {
        std::ifstream file(copy, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(file), {});
        struct stat st {};
        stat(copy.c_str(), &st);
        out += "copy=" + copy + "\n";
        out += "bytes=" + bytes + "\n";
        out += "owner-mode=" + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + "\n";
    } else {
        out += "why=" + why + "\n";
    }
    gid_t groups[8];
    int count = getgroups(8, groups);
    out += "dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE)) + "\n";
    out += "ids=" + std::to_string(setfsuid(uid_t(-1))) + " " + std::to_string(setfsgid(gid_t(-1))) + " " +
           std::to_string(count == 1 ? groups[0] : gid_t(-1)) + "\n";
}

// A root process that sits in a folder the user cannot enter: its
// /proc/<pid>/cwd leads there past the folder's mode.
class RootInAClosedFolder {
public:
    explicit RootInAClosedFolder(const std::string& folder) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(1);
            pause();
            _exit(0);
        }
    }
    ~RootInAClosedFolder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string Cwd() const { return "/proc/" + std::to_string(pid_) + "/cwd"; }

private:
    pid_t pid_;
};

}  // namespace

// XAUTHORITY, named by a user who started the program through sudo or
// pkexec, is read by a process that is wholly that user: its groups count,
// root's do not, and root's powers reach nothing (a root process's
// /proc/<pid>/cwd leads into a folder the user cannot enter; refused, and
// a name there that exists is not told from one that does not). Only a
// regular file of at most 64 KiB is taken, never a FIFO or a device (not
// even opened to be looked at: a watch sees every open of them); a
// 20 GiB sparse file is dropped at once. What is taken becomes a file of
// root's, 0600, in the run folder; the reason for anything dropped is said.
// Root's own start reads as root, and only what the rule for root's own
// files lets through: no link or folder of a user's on the way, no link on
// procfs, a regular file of root's. The program itself stays as it was:
// dumpable, its own ids and groups. Each row is a start of its own, held to
// ten seconds.
TEST(AuthorityCopy, TheFileIsReadByAProcessThatIsWhollyTheDesktopUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("authority");
    const std::string w = temp.path(), users = w + "/users";
    ASSERT_FALSE(w.empty());
    chmod(w.c_str(), 0755);
    for (const char* sub : {"/users", "/private/inner", "/run"}) std::filesystem::create_directories(w + sub);
    chmod((w + "/private").c_str(), 0700);
    const std::string cookie("MIT-MAGIC-COOKIE-1\0\x01\xff cookie", 28);
    std::ofstream(users + "/.Xauthority", std::ios::binary) << cookie;
    std::ofstream(users + "/full", std::ios::binary) << std::string(kAuthorityFileLimit, 'x');
    std::ofstream(users + "/over", std::ios::binary) << std::string(kAuthorityFileLimit + 1, 'x');
    ASSERT_EQ(mkfifo((users + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(users + "/fifo", users + "/to-fifo");
    std::ofstream(users + "/sparse").close();
    ASSERT_EQ(truncate((users + "/sparse").c_str(), 20LL << 30), 0);
    for (const auto& entry : std::filesystem::directory_iterator(users))
        ASSERT_EQ(lchown(entry.path().c_str(), kUser, kUserGroup), 0);
    ASSERT_EQ(chown(users.c_str(), kUser, kUserGroup), 0);
    // Files of root's, each readable by one group alone.
    const std::vector<std::pair<std::string, gid_t>> groupFiles = {{"secret", 0},
                                                                   {"primary", kUserGroup},
                                                                   {"users-other", kUsersOtherGroup},
                                                                   {"roots-other", kRootsOtherGroup}};
    for (const auto& [name, group] : groupFiles) {
        std::ofstream(w + "/" + name) << name;
        ASSERT_EQ(chown((w + "/" + name).c_str(), 0, group), 0);
        chmod((w + "/" + name).c_str(), group == 0 ? 0600 : 0640);
    }
    std::ofstream(w + "/private/inner/cookie") << "behind a closed folder";  // 0644
    RootInAClosedFolder root(w + "/private/inner");
    // Root's own start, whose environment is a user's after `su` without
    // `-`: links of the user's to another user's file and to a file only
    // root may read, and the user's own files in a folder of root's.
    const std::string other = w + "/other";
    std::filesystem::create_directories(other);
    std::ofstream(other + "/.Xauthority") << "another user's";
    ASSERT_EQ(chown((other + "/.Xauthority").c_str(), kUser + 1, kUser + 1), 0);
    ASSERT_EQ(chmod((other + "/.Xauthority").c_str(), 0600), 0);
    ASSERT_EQ(chown(other.c_str(), kUser + 1, kUser + 1), 0);
    ASSERT_EQ(chmod(other.c_str(), 0700), 0);
    std::filesystem::create_symlink(other + "/.Xauthority", users + "/to-other");
    std::filesystem::create_symlink(w + "/secret", users + "/to-secret");
    ASSERT_EQ(lchown((users + "/to-other").c_str(), kUser, kUserGroup), 0);
    ASSERT_EQ(lchown((users + "/to-secret").c_str(), kUser, kUserGroup), 0);
    std::ofstream(w + "/users-file") << "the user's";
    ASSERT_EQ(chown((w + "/users-file").c_str(), kUser, kUserGroup), 0);
    ASSERT_EQ(mkfifo((w + "/roots-fifo").c_str(), 0600), 0);
    // A device of the user's, as /dev/zero: for some an open is an action
    // of its own, so like a FIFO it must never be opened, not even to be
    // looked at. Every open of these shows in the watch.
    ASSERT_EQ(mknod((users + "/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    ASSERT_EQ(chown((users + "/zero").c_str(), kUser, kUserGroup), 0);
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    for (const std::string& watched : {users + "/fifo", users + "/zero", w + "/roots-fifo"})
        ASSERT_GE(inotify_add_watch(opens, watched.c_str(), IN_OPEN), 0) << watched;

    const std::string big = "larger than " + std::to_string(kAuthorityFileLimit) + " bytes";
    const std::string notRoots = "a folder or link on its way is not root's own or others may write it";
    struct Row {
        Start start;
        std::string given, bytes, said;  // bytes of the copy, or why it was dropped
    };
    const std::vector<Row> table = {
        {Start::kSudo, users + "/.Xauthority", cookie, ""},
        {Start::kPkexec, users + "/.Xauthority", cookie, ""},
        {Start::kSudo, users + "/full", std::string(kAuthorityFileLimit, 'x'), ""},
        {Start::kSudo, w + "/primary", "primary", ""},
        {Start::kSudo, w + "/users-other", "users-other", ""},
        {Start::kSudo, w + "/roots-other", "", strerror(EACCES)},
        {Start::kSudo, w + "/secret", "", strerror(EACCES)},
        {Start::kSudo, w + "/private/inner/cookie", "", strerror(EACCES)},
        {Start::kSudo, root.Cwd() + "/cookie", "", strerror(EACCES)},
        {Start::kSudo, root.Cwd() + "/missing", "", strerror(EACCES)},
        {Start::kSudo, users + "/missing", "", strerror(ENOENT)},
        {Start::kSudo, users + "/over", "", big},
        {Start::kSudo, users + "/sparse", "", big},
        {Start::kSudo, users + "/fifo", "", "not a regular file"},
        {Start::kSudo, users + "/to-fifo", "", "not a regular file"},
        {Start::kSudo, users, "", "not a regular file"},
        {Start::kSudo, users + "/zero", "", "not a regular file"},
        {Start::kRootsOwn, w + "/secret", "secret", ""},
        {Start::kRootsOwn, users + "/to-other", "", notRoots},
        {Start::kRootsOwn, users + "/to-secret", "", notRoots},
        {Start::kRootsOwn, users + "/.Xauthority", "", notRoots},
        {Start::kRootsOwn, w + "/users-file", "", "the file is not root's own or others may write it"},
        {Start::kRootsOwn, root.Cwd() + "/cookie", "",
         "a link on procfs, which leads where its text does not say"},
        {Start::kRootsOwn, w + "/roots-fifo", "", "not a regular file"},
    };
    for (const Row& row : table) {
        const std::string what = row.given + (row.start == Start::kRootsOwn ? " (root's own start)" : "");
        ChildReport child = RunInChild([&](std::string& out) {
            if (!StandFor(row.start, w)) return 1;
            alarm(10);
            ReportACopy(row.given, out);
            return 0;
        });
        ASSERT_TRUE(child.exitedWithZero) << what << ": " << child.text;
        auto values = ParseReport(child.text);
        if (row.said.empty()) {
            EXPECT_EQ(values["why"], "") << what;
            EXPECT_EQ(values["copy"].rfind(w + "/run/xauthority.", 0), 0u) << what << ": " << values["copy"];
            EXPECT_EQ(values["bytes"], row.bytes) << what;
            EXPECT_EQ(values["owner-mode"], "0 384") << what;  // root's, 0600
        } else {
            EXPECT_EQ(values["why"], row.said) << what;
            EXPECT_EQ(values.count("copy"), 0u) << what << ": " << values["copy"];
        }
        EXPECT_EQ(values["dumpable"], "1") << what;
        EXPECT_EQ(values["ids"], "0 0 " + std::to_string(kRootsOtherGroup)) << what;
    }
    char events[4096];
    EXPECT_LE(read(opens, events, sizeof events), 0) << "a FIFO or a device was opened";
    close(opens);
}

// A file system of the user's that never answers (a FUSE mount whose
// server reads no request) holds the reader for good; the start goes on
// after two seconds with the line saying so, whatever signals arrive
// meanwhile, and the reader is killed. It is no child of the program's, so
// nothing of it is left there, not even a zombie; whoever reaps orphans
// (here the test, a subreaper) reaps it when it goes.
TEST(AuthorityCopy, AReadThatNeverEndsIsLeftAfterTwoSeconds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    TempFolder temp("authority");
    const std::string w = temp.path(), mount = w + "/fuse";
    ASSERT_FALSE(w.empty());
    chmod(w.c_str(), 0755);
    std::filesystem::create_directories(mount);
    std::filesystem::create_directories(w + "/run");
    const std::string given = mount + "/.Xauthority";
    ChildReport child = RunInChild([&](std::string& out) {
        if (!StandFor(Start::kSudo, w)) return 1;
        // The server's end, never read: every look-up under the mount waits,
        // deaf to every signal but SIGKILL.
        int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const std::string options = "fd=" + std::to_string(fuse) +
                                    ",rootmode=40000,user_id=" + std::to_string(kUser) +
                                    ",group_id=" + std::to_string(kUserGroup) + ",allow_other";
        if (fuse < 0 || ::mount("lkauth", mount.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return 2;
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 3;
        // The program.
        ChildReport program = RunInChild([&](std::string& said) {
            // A signal every 50 ms, none restarting what it interrupts.
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigaction(SIGUSR1, &action, nullptr);
            sigevent event{};
            event.sigev_notify = SIGEV_SIGNAL;
            event.sigev_signo = SIGUSR1;
            timer_t timer;
            itimerspec every{{0, 50'000'000}, {0, 50'000'000}};
            if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
                timer_settime(timer, 0, &every, nullptr) != 0)
                return 4;
            ReportACopy(given, said);
            timer_delete(timer);
            std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
            said += "children=" + std::string(std::istreambuf_iterator<char>(children), {}) + "\n";
            return 0;
        });
        out += program.text;
        if (!program.exitedWithZero) return 5;
        // The killed reader comes to us once the program's ended; should it
        // outlive its kill, the server's end closes after ten seconds.
        std::thread([fuse] {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            close(fuse);
        }).detach();
        int reaped = 0;
        while (waitpid(-1, nullptr, 0) > 0) ++reaped;
        out += "reaped=" + std::to_string(reaped) + "\n";
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    auto values = ParseReport(child.text);
    EXPECT_EQ(values["why"], "not read within 2 s");
    EXPECT_EQ(values.count("copy"), 0u);
    EXPECT_EQ(values["dumpable"], "1");
    EXPECT_EQ(values["children"], "") << "the reader was left a child of the program's";
    EXPECT_EQ(values["reaped"], "1") << "the reader did not end";
}

// A copy is held locked by the process that made it for its whole life. The
// start-up repair removes only copies whose lock it can take: the copy of a
// run killed before its exit goes; the copy of a run that still runs stays,
// also when that run is in another pid namespace under a number that is
// free in ours. A clean end removes its own copy.
TEST(AuthorityCopy, TheRepairRemovesOnlyCopiesWhoseLockIsFree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("authority");
    const std::string w = temp.path(), run = w + "/run";
    ASSERT_FALSE(w.empty());
    std::filesystem::create_directories(run);
    std::ofstream(w + "/.Xauthority") << "cookie";
    // A number no process has here, for a run in a pid namespace of its own.
    pid_t freeHere = 0;
    for (pid_t pid = 30000; pid > 1000 && freeHere == 0; --pid)
        if (kill(pid, 0) != 0 && errno == ESRCH) freeHere = pid;
    ASSERT_NE(freeHere, 0);

    // A root's own start that tells where its copy is, then ends as `end`
    // says: at once (exit), killed, or once `hold` is closed.
    enum class End { kExit, kKill, kHold };
    struct Run {
        pid_t pid = -1;
        int hold = -1;
        std::string copy;
    };
    auto start = [&](End end) {
        Run result;
        int report[2], hold[2];
        if (pipe(report) != 0 || pipe(hold) != 0) return result;
        result.pid = fork();
        if (result.pid == 0) {
            close(report[0]);
            close(hold[1]);
            if (end == End::kHold) {
                // Outside, this run's number is another one than the name
                // of its copy would say. Its /proc is its namespace's.
                auto endWith = [](pid_t child) {
                    int status = 0;
                    _exit(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
                              ? WEXITSTATUS(status)
                              : 1);
                };
                if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(1);
                pid_t first = fork();  // number 1 there
                if (first != 0) endWith(first);
                if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                    _exit(1);
                std::ofstream("/proc/sys/kernel/ns_last_pid") << freeHere - 1;
                pid_t numbered = fork();
                if (numbered != 0) endWith(numbered);
                if (getpid() != freeHere) _exit(2);
            }
            setenv("LARKMOOR_RUN_DIR", run.c_str(), 1);
            std::string copy, why;
            if (!CopyAuthorityFile(w + "/.Xauthority", &copy, &why)) copy = "refused: " + why;
            if (write(report[1], copy.data(), copy.size()) != ssize_t(copy.size())) _exit(3);
            close(report[1]);
            if (end == End::kKill) raise(SIGKILL);
            char byte;
            if (end == End::kHold) (void)!read(hold[0], &byte, 1);
            exit(0);
        }
        close(report[1]);
        close(hold[0]);
        result.hold = hold[1];
        char buffer[4096];
        ssize_t n = read(report[0], buffer, sizeof buffer);
        close(report[0]);
        result.copy.assign(buffer, n > 0 ? size_t(n) : 0);
        return result;
    };
    auto repair = [&] {
        ChildReport child = RunInChild([&](std::string&) {
            setenv("LARKMOOR_RUN_DIR", run.c_str(), 1);
            RemoveLeftAuthorityCopies();
            return 0;
        });
        EXPECT_TRUE(child.exitedWithZero);
    };
    auto end = [](Run& r) {
        if (r.hold >= 0) close(r.hold);
        int status = 0;
        EXPECT_TRUE(bounded::ChildEnded(r.pid, &status, std::chrono::seconds(30)))
            << bounded::RanOut("a run that copied the authority file", std::chrono::seconds(30));
        return status;
    };

    Run ended = start(End::kExit);
    end(ended);
    EXPECT_EQ(ended.copy.rfind(run + "/xauthority.", 0), 0u) << ended.copy;
    EXPECT_FALSE(std::filesystem::exists(ended.copy)) << "left at exit";

    Run killed = start(End::kKill);
    end(killed);
    Run running = start(End::kHold);
    EXPECT_EQ(running.copy.rfind(run + "/xauthority.", 0), 0u) << running.copy;
    ASSERT_TRUE(std::filesystem::exists(killed.copy)) << "a killed run removed its copy: " << killed.copy;
    ASSERT_TRUE(std::filesystem::exists(running.copy)) << running.copy;
    repair();
    EXPECT_FALSE(std::filesystem::exists(killed.copy)) << "the repair left the killed run's copy";
    EXPECT_TRUE(std::filesystem::exists(running.copy))
        << "the repair took the copy of a run in another pid namespace: " << running.copy;
    EXPECT_EQ(end(running), 0);
    EXPECT_FALSE(std::filesystem::exists(running.copy)) << "left at exit";
}
