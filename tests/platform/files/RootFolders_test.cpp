// Started with `sudo -E`, root gets the desktop user's HOME and XDG_*: its
// own files must still go under root's folders, and a folder that another
// user owns is never written.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/DesktopUser.h"
#include "platform/desktop/RootEnvironment.h"
#include "platform/files/Folders.h"
#include "platform/files/ProcessPaths.h"
#include "platform/files/ReadToEnd.h"
#include "platform/files/RegistryStore.h"
#include "platform/files/XdgAutostart.h"
#include "platform/process/SingleInstance.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "tests/support/PrivateRoot.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(RootFolders, AnotherUsersHomeAndXdgFoldersAreNotRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/lk-rootfolders-XXXXXX";
    std::string base = mkdtemp(tmpl);
    chmod(base.c_str(), 0755);
    const std::string user = base + "/home";  // the desktop user's home
    const std::string own = base + "/own";    // a folder of root's own
    mkdir(user.c_str(), 0755);
    mkdir((user + "/data").c_str(), 0755);
    mkdir((user + "/config").c_str(), 0755);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((user + "/data").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((user + "/config").c_str(), 65534, 65534), 0);
    mkdir(own.c_str(), 0755);

    EXPECT_FALSE(IsRootsOwnPath(user));
    EXPECT_FALSE(IsRootsOwnPath(user + "/data/new"));
    chmod(own.c_str(), 0777);
    EXPECT_FALSE(IsRootsOwnPath(own + "/x"));
    chmod(own.c_str(), 0755);
    std::filesystem::create_directory_symlink(user, own + "/link");
    EXPECT_FALSE(IsRootsOwnPath(own + "/link/x"));

    int failures = InChildWithPrivateRoot([&] {
        int bad = 0;
        setenv("HOME", user.c_str(), 1);
        setenv("XDG_DATA_HOME", (user + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (user + "/config").c_str(), 1);
        setenv("LARKMOOR_REGISTRY_ROOT", (user + "/registry").c_str(), 1);
        bad += platform::GetAppDataFolder() != "/root/.local/share";
        bad += platform::GetAutostartFolder() != "/root/.config/autostart";
        // Passed over, and said so: a silent fallback would leave the user
        // wondering where the values went.
        const std::string said = base + "/said";
        std::fflush(stderr);
        int saved = dup(2), to = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(to, 2);
        bad += platform::GetRegistryRoot() != "/var/lib/larkmoor/registry";
        std::fflush(stderr);
        dup2(saved, 2);
        close(to);
        close(saved);
        std::ifstream text(said);
        std::string line;
        std::getline(text, line);
        bad += line != "LARKMOOR_REGISTRY_ROOT " + user + "/registry ignored: its folders are not root's own";
        // Root's own folders given the same way are followed.
        setenv("XDG_DATA_HOME", (own + "/data").c_str(), 1);
        bad += platform::GetAppDataFolder() != own + "/data";
        return bad;
    });
    EXPECT_EQ(failures, 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " written by root";
    }
    EXPECT_FALSE(std::filesystem::exists(user + "/.local"));
    std::filesystem::remove_all(base);
}

// Root's own path: every folder root's, a folder that others may write only
// in the middle and only sticky, links only root's. A folder that is not
// there yet is no one's: it is made under a checked parent and checked.
TEST(RootFolders, OwnPathsAreCheckedFolderByFolderAndMadeUnderCheckedParents) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("ownpaths");
    const std::string base = temp.path();
    chmod(base.c_str(), 0755);
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        std::string path = base + "/" + name;
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    };
    folder("own", 0755);
    folder("own/sub", 0700);
    folder("sticky", 01777);
    folder("sticky/own", 0700);
    folder("sticky/theirs", 0755, 65534);
    folder("group", 0775);
    folder("open", 0777);
    folder("user", 0755, 65534);
    ASSERT_EQ(symlink("sub", (base + "/own/rootlink").c_str()), 0);
    ASSERT_EQ(symlink((base + "/own").c_str(), (base + "/sticky/theirlink").c_str()), 0);
    ASSERT_EQ(lchown((base + "/sticky/theirlink").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink((base + "/user").c_str(), (base + "/own/touser").c_str()), 0);

    struct Case {
        std::string path;
        bool own;   // IsRootsOwnPath
        bool made;  // MakeRootsOwnPath
    } cases[] = {
        {base + "/own", true, true},
        {base + "/own/sub", true, true},
        {base + "/sticky/own", true, true},    // sticky in the middle
        {base + "/own/rootlink", true, true},  // root's link, root's target
        {"/tmp", false, false},                // sticky, but others write there
        {base + "/sticky", false, false},
        {base + "/group", false, false},   // its group writes there
        {base + "/open/x", false, false},  // others write in the middle
        {base + "/user", false, false},
        {base + "/user/new", false, false},
        {base + "/sticky/theirs/new", false, false},     // another user's folder in /tmp
        {base + "/sticky/theirlink/new", false, false},  // another user's link
        {base + "/own/touser/new", false, false},        // root's link into another user's folder
        {base + "/own/missing", false, true},
        {base + "/sticky/made/deeper", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRootsOwnPath(c.path), c.own) << c.path;
        EXPECT_EQ(MakeRootsOwnPath(c.path), c.made) << c.path;
        EXPECT_EQ(IsRootsOwnPath(c.path), c.made) << c.path << " after making it";
    }
    // What was made is root's and private to it; nothing went into other
    // users' folders.
    struct stat st;
    ASSERT_EQ(lstat((base + "/sticky/made/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(base + "/user/new"));
    EXPECT_FALSE(std::filesystem::exists(base + "/sticky/theirs/new"));
    EXPECT_FALSE(std::filesystem::exists(base + "/own/new"));
}

// An entry is opened from a folder of root's own, through links of root's
// whose targets pass the same rule, hop by hop with "..", as the kernel
// takes it: the parent of the folder a link led to, not what the names
// say (here the decoy).
TEST(RootFolders, OwnEntriesFollowLinksByTheFolderRuleAndTheKernelsDotDot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("ownentries");
    const std::string base = temp.path();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string own = temp.Folder("own"), user = temp.Folder("user"), open = temp.Folder("open");
    temp.Folder("own/sub");
    temp.Folder("user/sub");
    ASSERT_EQ(chmod(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    for (const std::string& file : {own + "/file", base + "/file", user + "/file", open + "/file"})
        std::ofstream(file) << file;
    auto link = [&](const std::string& text, const std::string& at) {
        ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
    };
    link("file", own + "/direct");
    link("direct", own + "/twohops");
    link(own + "/sub", base + "/x");
    link("x/../file", base + "/dotdot");  // the kernel: own/file; the names: base/file
    link(user + "/sub", base + "/y");
    link("y/../file", base + "/dotdotuser");  // the kernel: user/file
    link(user, own + "/userlink");
    link("userlink/file", own + "/throughuser");  // a folder link into a user's folder
    link("../open/file", own + "/toopen");
    link("file", own + "/theirs");
    ASSERT_EQ(lchown((own + "/theirs").c_str(), 65534, 65534), 0);
    link("loop2", own + "/loop1");
    link("loop1", own + "/loop2");
    link("missing", own + "/dangling");
    // Nothing but a regular file is opened: for some devices an open is an
    // action of its own, and a FIFO waits for a writer.
    ASSERT_EQ(mknod((own + "/device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);  // as /dev/null
    ASSERT_EQ(mkfifo((own + "/fifo").c_str(), 0644), 0);
    link("device", own + "/todevice");
    // procfs links go where the kernel takes them, not where their text
    // says: refused, even to a file of root's own.
    const int held = ::open((own + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string heldFd = std::to_string(held);
    struct Case {
        std::string path;
        int flags;
        std::string reached;  // the file opened; empty: refused with `error`
        int error;
        std::vector<std::string> hops;
    };
    const Case cases[] = {
        {own + "/file", O_RDONLY, own + "/file", 0, {}},
        {own + "/twohops", O_RDONLY, own + "/file", 0, {"direct", "file"}},
        {base + "/dotdot", O_RDWR, own + "/file", 0, {"x/../file"}},
        {base + "/dotdotuser", O_RDONLY, "", EPERM, {"y/../file"}},
        {own + "/throughuser", O_RDONLY, "", EPERM, {"userlink/file"}},
        {own + "/toopen", O_RDONLY, "", EPERM, {"../open/file"}},
        {open + "/file", O_RDONLY, "", EPERM, {}},
        {user + "/file", O_RDONLY, "", EPERM, {}},
        {own + "/theirs", O_RDONLY, "", EPERM, {}},
        {own + "/loop1", O_RDONLY, "", ELOOP, {}},
        {own + "/dangling", O_WRONLY | O_CREAT | O_EXCL, "", EEXIST, {}},
        {own + "/sub/../file", O_RDONLY, "", EINVAL, {}},
        {own + "/device", O_RDONLY, "", ENXIO, {}},
        {own + "/todevice", O_WRONLY, "", ENXIO, {"device"}},
        {own + "/fifo", O_RDONLY | O_NONBLOCK, "", ENXIO, {}},
        {own + "/sub", O_RDONLY, "", ENXIO, {}},
        {"/proc/self/fd/" + heldFd, O_RDONLY, "", EXDEV, {}},
        {"/dev/fd/" + heldFd, O_RDONLY, "", EXDEV, {}},
        {"/dev/stdin", O_RDONLY | O_NONBLOCK, "", EXDEV, {"/proc/self/fd/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> hops{"stale"};
        errno = 0;
        int fd = OpenOwnEntry(c.path, c.flags, 0600, &hops);
        int error = errno;
        if (c.reached.empty()) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(error, c.error) << strerror(error);
        } else {
            struct stat opened {
            }, wanted{};
            ASSERT_GE(fd, 0) << strerror(error);
            ASSERT_EQ(fstat(fd, &opened), 0);
            ASSERT_EQ(stat(c.reached.c_str(), &wanted), 0);
            EXPECT_EQ(opened.st_ino, wanted.st_ino);
            EXPECT_EQ(opened.st_dev, wanted.st_dev);
            close(fd);
        }
        if (c.error != ELOOP) {
            EXPECT_EQ(hops, c.hops);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(own + "/missing"));
    close(held);
}

// The /etc of a mount namespace that a user (nobody) made for itself, a
// tmpfs of its own over the host's: a descriptor of it, as anyone may get
// one through the user's process (/proc/<pid>/root) or from the user over a
// socket. The user's process, Debian's unshare and a shell, stays while the
// object lives, and with it the namespace: a process that is not ours, so
// that no sanitizer's thread in a forked child stops it from making a user
// namespace (unshare(2) refuses a process with threads).
class UsersOwnEtc {
public:
    UsersOwnEtc() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The shell's descriptor 3: it says when /etc is its own, then
            // waits until the test closes its end.
            if (dup2(pair[1], 3) != 3) _exit(1);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            execl("/usr/bin/unshare", "unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                  "mount -t tmpfs -o mode=0755 tmpfs /etc && echo >&3 && read line <&3", (char*)nullptr);
            _exit(127);
        }
        close(pair[1]);
        socket_ = pair[0];
        char byte;
        if (pid_ > 0 && read(socket_, &byte, 1) == 1) {
            std::string etc = "/proc/" + std::to_string(pid_) + "/root/etc";
            folder_ = open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    ~UsersOwnEtc() {
        if (folder_ >= 0) close(folder_);
        if (socket_ >= 0) close(socket_);  // the user's process ends
        if (pid_ > 0 && !bounded::ChildEnded(pid_, nullptr, std::chrono::seconds(10)))
            std::fprintf(stderr, "%s\n",
                         bounded::RanOut("the user's process", std::chrono::seconds(10)).c_str());
    }
    int folder() const { return folder_; }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
    int folder_ = -1;
};

// Why nobody cannot make a user namespace here (unprivileged ones are off:
// a sysctl, a security module), as Debian's unshare says; empty when it can.
std::string UserNamespacesRefused() {
    int pair[2];
    if (pipe2(pair, O_CLOEXEC) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(pair[1], 2) != 2 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        execl("/usr/bin/unshare", "unshare", "--user", "--map-root-user", "/bin/true", (char*)nullptr);
        _exit(127);
    }
    close(pair[1]);
    std::string said;
    ReadToEnd(pair[0], 1 << 16, &said);
    close(pair[0]);
    int status = 0;
    if (pid < 0) return "no child";
    if (!bounded::ChildEnded(pid, &status, std::chrono::seconds(30)))
        return bounded::RanOut("unshare --user", std::chrono::seconds(30));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return said.empty() ? "unshare --user failed" : said;
}

// /proc/self/cwd reads "/etc" when the working folder is the /etc of a
// user's own mount namespace, yet the kernel opens the user's tmpfs there:
// a folder variable naming it is no folder of root's, and root's
// environment drops it.
TEST(RootFolders, AProcfsLinkIsRefusedWhateverItsTextReads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::string why = UserNamespacesRefused(); !why.empty())
        GTEST_SKIP() << "needs a user namespace of nobody's, which this machine refuses: " << why;
    UsersOwnEtc etc;
    ASSERT_GE(etc.folder(), 0) << "no user namespace with a tmpfs over /etc";
    platform::DesktopAccount root;
    ASSERT_TRUE(platform::LookupAccount(0, &root));
    // In a child: the test's own working folder stays.
    ChildReport child = RunInChild([&](std::string& out) {
        if (fchdir(etc.folder()) != 0) return 1;
        char text[PATH_MAX];
        ssize_t n = readlink("/proc/self/cwd", text, sizeof text);
        out += "TEXT=" + std::string(text, n > 0 ? size_t(n) : 0) + "\n";
        out += std::string("OWN=") + (IsRootsOwnPath("/proc/self/cwd") ? "yes" : "no") + "\n";
        errno = 0;
        int fd = OpenOwnFolder("/proc/self/cwd", kFollowOwnLinks);
        out += "OPENED=" + std::string(fd >= 0 ? "yes" : strerror(errno)) + "\n";
        unsetenv("XAUTHORITY");  // root would copy it into the host's run folder
        setenv("HOME", "/proc/self/cwd", 1);
        setenv("XDG_CONFIG_HOME", "/proc/self/cwd", 1);
        platform::UseRootsOwnEnvironment();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = getenv(name);
            out += std::string(name) + (value ? std::string("=") + value : "") + "\n";
        }
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    auto report = ParseReport(child.text);
    EXPECT_EQ(report["TEXT"], "/etc");  // reads like a folder of root's
    EXPECT_EQ(report["OWN"], "no");
    EXPECT_EQ(report["OPENED"], strerror(EXDEV));
    EXPECT_EQ(report["HOME"], root.home);
    EXPECT_EQ(report["XDG_CONFIG_HOME"], "<unset>");
}

// A run folder named by the environment is followed by root only inside
// root's own folders; the folders of the test scripts (root's 0700
// folders in /tmp) still are.
TEST(RootFolders, RunFolderFromTheEnvironmentFollowsTheSameRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("envfolders");
    const std::string base = temp.path();  // 0700, root's, in sticky /tmp
    const std::string user = base + "/user";
    mkdir(user.c_str(), 0755);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    chmod(base.c_str(), 0755);

    int failures = InChildWithPrivateRoot([&] {
        int bad = 0;
        setenv("LARKMOOR_RUN_DIR", (user + "/run").c_str(), 1);
        {
            platform::SingleInstanceLock lock("envfolders");
            bad += lock.Failed();
            bad += platform::SingleInstanceLockPath("envfolders") != "/run/larkmoor/envfolders.lock";
        }
        setenv("LARKMOOR_RUN_DIR", (base + "/run").c_str(), 1);
        {
            platform::SingleInstanceLock lock("envfolders");
            bad += lock.Failed();
            bad += access((base + "/run/envfolders.lock").c_str(), F_OK) != 0;
        }
        return bad;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(std::filesystem::exists(user + "/run"));
}

}  // namespace
