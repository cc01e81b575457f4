#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "foundation/Deployment.h"
#include "netcontrol/DnsConfig.h"
#include "netcontrol/ResolverFile.h"
#include "platform/files/RunFolder.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/IpTool.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SyscallRefusal.h"
#include "tests/support/TempFolder.h"

namespace {

// `body` in a forked child that an alarm ends after 20 s, so an open that
// waits for good fails the test instead of hanging it. Empty when the body
// returned true, else what happened.
std::string InChild(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0) return "no child";
    // The alarm ends it; this bound only backs the alarm up.
    if (!bounded::ChildEnded(pid, &status, std::chrono::seconds(60)))
        return bounded::RanOut("the child that its alarm ends", std::chrono::seconds(60));
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "still waiting after 20 s"
                                           : "ended by signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "" : "returned false";
}

class DnsConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        resolv_ = dir_.path() + "/resolv.conf";
        saved_ = dir_.path() + "/resolv.conf.saved";
        ours_ = dir_.path() + "/resolv.conf.ours";
        linkRecord_ = dir_.path() + "/resolv.conf.link";
        previous_ = CDeployment::GetInstance().Get("resolv_conf");
        CDeployment::GetInstance().Set("resolv_conf", resolv_);
        dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
        resolverfile::SetSavedPathForTest(saved_);
        // The record of resolvectl's links goes to a run folder of the test's.
        platform::SetSingleInstanceFolder(dir_.path() + "/run");
    }
    void TearDown() override {
        dnsconfig::SetBackendForTest(dnsconfig::Backend::Auto);
        resolverfile::SetSavedPathForTest("");
        dnsconfig::SetResolvectlRunnerForTest(nullptr);
        resolverfile::SetBeforeWriteForTest(nullptr);
        dnsconfig::SetRunFolderForTest("");
        platform::SetSingleInstanceFolder("");
        CDeployment::GetInstance().Set("resolv_conf", previous_);
    }
    void Write(const std::string& text) { std::ofstream(resolv_, std::ios::binary) << text; }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Where the file's path links to; empty when it is no link.
    std::string LinkTarget() {
        char buffer[4096];
        ssize_t n = readlink(resolv_.c_str(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, (size_t)n) : std::string();
    }
    ino_t Inode() {
        struct stat st {};
        stat(resolv_.c_str(), &st);
        return st.st_ino;
    }
    TempFolder dir_{"dns"};
    // Nothing of ours is kept for a restore.
    bool NothingSaved() {
        return access(saved_.c_str(), F_OK) != 0 && access(ours_.c_str(), F_OK) != 0 &&
               access(linkRecord_.c_str(), F_OK) != 0;
    }
    // resolvectl in place of the file: each revert recorded by its link
    // and answered with *answer, every other command taken.
    void ResolvectlRecordingReverts(const int* answer, std::vector<std::string>* reverts) {
        dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
        dnsconfig::SetResolvectlRunnerForTest([answer, reverts](const std::vector<std::string>& argv) {
            if (argv.size() < 3 || argv[1] != "revert") return 0;
            reverts->push_back(argv[2]);
            return *answer;
        });
    }
    // The give-back of orvex1's DNS the way systemd-resolved's answer
    // chooses now, its link as the look-up found it; whether nothing stays.
    bool Withdraw(dnsconfig::Link link = dnsconfig::Link::kOurs) {
        return IsGone(dnsconfig::Withdraw(Orvex1(), link));
    }
    static dnsconfig::Way Orvex1() { return dnsconfig::ChooseWay("orvex1"); }
    std::string resolv_, saved_, ours_, linkRecord_, previous_;
};

TEST_F(DnsConfigTest, SetAddAndWithdrawRestoreByteForByte) {
    const std::string original =
        "# managed elsewhere\nsearch corp.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\noptions "
        "edns0 trust-ad";
    Write(original);
    ino_t inode = Inode();
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    EXPECT_EQ(Read(resolv_),
              "# managed elsewhere\nsearch corp.example\nnameserver 10.198.75.61\noptions edns0 trust-ad\n");
    ASSERT_TRUE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
    EXPECT_EQ(Read(resolv_),
              "# managed elsewhere\nsearch corp.example\nnameserver 10.198.75.61\n"
              "nameserver 8.8.4.4\noptions edns0 trust-ad\n");
    struct stat st {};
    ASSERT_EQ(stat(saved_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(saved_), original);

    Withdraw();
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_EQ(Inode(), inode);
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
    Withdraw();  // nothing saved: nothing changes
    EXPECT_EQ(Read(resolv_), original);
}

// Another program edits the file while we are connected: its lines stay,
// ours go, and the original servers come back where ours still stood. A
// file rewritten whole (none of our lines left) or a link put in the
// file's place is that program's and stays as it is. The saved copy and our
// record go either way; the same holds for the start-up after a crash.
TEST_F(DnsConfigTest, AnotherWritersEditKeptOursGoneOriginalServersBack) {
    const std::string original = "search a.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\n";
    const std::string theirs = dir_.path() + "/theirs.conf";
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> edit;  // our file -> theirs
        std::string want;
        bool link;  // theirs goes to a file of its own, linked in the file's place
    };
    const Case cases[] = {
        {"appends a server", [](const std::string& ours) { return ours + "nameserver 172.16.0.1\n"; },
         "search a.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\nnameserver 172.16.0.1\n",
         false},
        {"appends an option", [](const std::string& ours) { return ours + "options rotate"; },
         "search a.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\noptions rotate", false},
        {"rewrites it all",
         [](const std::string&) { return std::string("search lan\nnameserver 172.16.0.1\n"); },
         "search lan\nnameserver 172.16.0.1\n", false},
        {"keeps one original", [](const std::string&) { return std::string("nameserver 192.168.1.2\n"); },
         "nameserver 192.168.1.2\n", false},
        {"puts ours first", [](const std::string& ours) { return "# dhcp\n" + ours; },
         "# dhcp\nsearch a.example\n  nameserver 192.168.1.1\nnameserver 192.168.1.2\n", false},
        {"links its own file in", [](const std::string& ours) { return ours + "# stub\n"; },
         "search a.example\nnameserver 10.198.75.61\nnameserver 8.8.4.4\n# stub\n", true},
    };
    for (bool crashed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (crashed ? " (start-up after a crash)" : ""));
            unlink(resolv_.c_str());
            Write(original);
            ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
            ASSERT_TRUE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
            std::string edited = c.edit(Read(resolv_));
            if (c.link) {
                std::ofstream(theirs, std::ios::binary) << edited;
                ASSERT_EQ(unlink(resolv_.c_str()), 0);
                ASSERT_EQ(symlink(theirs.c_str(), resolv_.c_str()), 0);
            } else {
                Write(edited);
            }
            if (crashed)
                dnsconfig::ResetAtStartup();
            else
                Withdraw();
            EXPECT_EQ(Read(resolv_), c.want);
            EXPECT_EQ(LinkTarget(), c.link ? theirs : "");
            EXPECT_NE(access(saved_.c_str(), F_OK), 0);
            EXPECT_NE(access(ours_.c_str(), F_OK), 0);
        }
    }
}

// A link in the file's place at connect is the machine's own set-up: our
// servers go through it and the original comes back through it, the link
// kept. A link pointed elsewhere meanwhile is another program's: its file
// is left alone, even where it holds a line of ours, and no later write of
// ours goes through it.
TEST_F(DnsConfigTest, TheLinkThereAtConnectIsGivenBackThroughOnlyWhileItIsTheSame) {
    const std::string original = "nameserver 192.168.1.1\n";
    const std::string theirs = "nameserver 10.198.75.61\nnameserver 172.16.0.1\n";
    const std::string first = dir_.path() + "/first.conf", second = dir_.path() + "/second.conf";
    for (bool crashed : {false, true}) {
        for (bool relinked : {false, true}) {
            SCOPED_TRACE(std::string(relinked ? "relinked" : "same link") +
                         (crashed ? ", after a crash" : ""));
            unlink(resolv_.c_str());
            std::ofstream(first, std::ios::binary) << original;
            std::ofstream(second, std::ios::binary) << theirs;
            ASSERT_EQ(symlink(first.c_str(), resolv_.c_str()), 0);
            ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
            EXPECT_EQ(LinkTarget(), first);
            EXPECT_EQ(Read(first), "nameserver 10.198.75.61\n");
            if (relinked) {
                ASSERT_EQ(unlink(resolv_.c_str()), 0);
                ASSERT_EQ(symlink(second.c_str(), resolv_.c_str()), 0);
                EXPECT_FALSE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
                EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.62"}));
                EXPECT_EQ(Read(second), theirs);
            }
            if (crashed)
                dnsconfig::ResetAtStartup();
            else
                Withdraw();
            EXPECT_EQ(LinkTarget(), relinked ? second : first);
            EXPECT_EQ(Read(first), relinked ? "nameserver 10.198.75.61\n" : original);
            EXPECT_EQ(Read(second), theirs);
            EXPECT_NE(access(saved_.c_str(), F_OK), 0);
            EXPECT_NE(access(ours_.c_str(), F_OK), 0);
        }
    }
}

// A link is followed hop by hop, and only through folders of root's own
// that nobody else may write: whoever may write one could point a hop at
// any file of root's. ".." after a link is the kernel's: the parent of the
// link's target, not what the names alone say (here the secret). Refused,
// the file and what a hop names are left as they are and nothing is saved;
// so is a hop put in since the save, and the restore's log names that hop.
TEST_F(DnsConfigTest, ALinkIsFollowedOnlyThroughRootsOwnFoldersAndRecordedHops) {
    const std::string original = "nameserver 192.168.1.1\n";
    const std::string secretText = "root only\n";
    const std::string own = dir_.Folder("own"), open = dir_.Folder("open"), user = dir_.Folder("user");
    const std::string secret = dir_.path() + "/secret";
    dir_.Folder("own/sub");
    dir_.Folder("user/sub");
    ASSERT_EQ(chmod(own.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // writable by others, not sticky
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    struct Case {
        const char* what;
        std::string link;            // resolv.conf -> link
        std::string hop, hopTarget;  // hop -> hopTarget; none when empty
        std::string file;            // the regular file the chain ends in
        bool followed;
    };
    const Case cases[] = {
        {"two hops through root's folders", "own/stub.conf", own + "/stub.conf", "../end.conf",
         dir_.path() + "/end.conf", true},
        {"the file in a folder others may write", "open/stub.conf", "", "", open + "/stub.conf", false},
        {"a hop in a folder others may write", "open/stub.conf", open + "/stub.conf", secret, "", false},
        {"x/../secret with x a link to own/sub", "x/../secret", dir_.path() + "/x", own + "/sub",
         own + "/secret", true},
        {"x/../secret with x a link into a user's folder", "x/../secret", dir_.path() + "/x", user + "/sub",
         user + "/secret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(resolv_.c_str());
        std::ofstream(secret, std::ios::binary) << secretText;
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(symlink(c.link.c_str(), resolv_.c_str()), 0);
        if (!c.hop.empty()) {
            unlink(c.hop.c_str());
            ASSERT_EQ(symlink(c.hopTarget.c_str(), c.hop.c_str()), 0);
        }
        if (!c.file.empty()) std::ofstream(c.file, std::ios::binary) << original;
        const std::string end = c.file.empty() ? secret : c.file;
        const std::string before = Read(end);
        EXPECT_EQ(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}), c.followed);
        EXPECT_EQ(Read(end), c.followed ? "nameserver 10.198.75.61\n" : before);
        EXPECT_EQ(access(saved_.c_str(), F_OK) == 0, c.followed);
        Withdraw();
        EXPECT_EQ(Read(end), before);
        EXPECT_EQ(LinkTarget(), c.link);
        EXPECT_EQ(Read(secret), secretText);
        EXPECT_NE(access(saved_.c_str(), F_OK), 0);
        if (!c.hop.empty()) unlink(c.hop.c_str());
        if (!c.file.empty()) unlink(c.file.c_str());
    }

    // A second hop put in after the save, though in a folder of root's own.
    unlink(resolv_.c_str());
    const std::string stub = own + "/stub.conf";
    std::ofstream(stub, std::ios::binary) << original;
    ASSERT_EQ(symlink("own/stub.conf", resolv_.c_str()), 0);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    ASSERT_EQ(unlink(stub.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), stub.c_str()), 0);
    EXPECT_FALSE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
    EXPECT_EQ(Read(secret), secretText);
    testing::internal::CaptureStderr();
    dnsconfig::ResetAtStartup();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(resolv_ + ": hop 2 links to " + secret + ", at the save it was the file"),
              std::string::npos)
        << log;
    EXPECT_EQ(Read(secret), secretText);
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
}

// The folder rule holds for the file's real folder whether or not the path
// is a link: a folder on the path that links to a user's folder, a folder
// that is a user's or that others may write, a link into a service
// account's folder (as /run/systemd/resolve). Refused at connect, the file
// is left whole with a log line and nothing is saved that a restore would
// try again and again; a file that cannot be written drops the copy just
// made. Refused at the restore, the file stays and the copy waits.
TEST_F(DnsConfigTest, TheFileIsRefusedOutsideRootsOwnFoldersLinkOrNot) {
    const std::string original = "nameserver 192.168.1.1\n";
    const std::string user = dir_.Folder("user"), service = dir_.Folder("resolve"),
                      open = dir_.Folder("open");
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(service.c_str(), 999, 999), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(symlink(user.c_str(), (dir_.path() + "/etc").c_str()), 0);
    struct Case {
        const char* what;
        std::string path, link, file;  // the file's path, resolv.conf -> link, the file reached
    };
    const Case cases[] = {
        {"a folder on the path links to a user's", dir_.path() + "/etc/resolv.conf", "",
         user + "/resolv.conf"},
        {"its folder is a user's", user + "/resolv.conf", "", user + "/resolv.conf"},
        {"its folder is writable by others", open + "/resolv.conf", "", open + "/resolv.conf"},
        {"a link into a service account's folder", resolv_, service + "/stub-resolv.conf",
         service + "/stub-resolv.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(resolv_.c_str());
        if (!c.link.empty()) {
            ASSERT_EQ(symlink(c.link.c_str(), resolv_.c_str()), 0);
        }
        std::ofstream(c.file, std::ios::binary) << original;
        CDeployment::GetInstance().Set("resolv_conf", c.path);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.rfind(c.path + ": ", 0), 0u) << log;
        EXPECT_NE(log.find(": left as it is\n"), std::string::npos) << log;
        EXPECT_EQ(Read(c.file), original);
        EXPECT_TRUE(NothingSaved());
        dnsconfig::ResetAtStartup();
        EXPECT_EQ(Read(c.file), original);
    }

    const std::string own = dir_.Folder("own"), file = own + "/resolv.conf";
    ASSERT_EQ(chmod(own.c_str(), 0755), 0);
    CDeployment::GetInstance().Set("resolv_conf", file);
    std::ofstream(file, std::ios::binary) << original;
    // Read-only (a container's bind mount): read and saved, then refused.
    EXPECT_EQ(InChild([&] {
                  return unshare(CLONE_NEWNS) == 0 &&
                         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                             0 &&
                         !dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}) && NothingSaved();
              }),
              "");
    EXPECT_EQ(Read(file), original);

    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    Withdraw();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(file + ": "), std::string::npos) << log;
    EXPECT_EQ(Read(file), "nameserver 10.198.75.61\n");
    EXPECT_EQ(Read(saved_), original);
    ASSERT_EQ(chmod(own.c_str(), 0755), 0);
    Withdraw();
    EXPECT_EQ(Read(file), original);
    EXPECT_TRUE(NothingSaved());
}

// Another file put in the file's place between our read and our write (a
// DHCP client renames its new file over it) is not the one read: it is
// refused before anything of it changes, never emptied, and a connect so
// refused leaves nothing saved. Once the swaps stop, the restore finds none
// of our lines and keeps the newcomer.
TEST_F(DnsConfigTest, AFileSwappedInBeforeOurWriteIsLeftWhole) {
    const std::string original = "nameserver 192.168.1.1\n", theirs = "nameserver 172.16.0.1\n";
    const std::string fresh = dir_.path() + "/fresh.conf";
    auto swapIn = [&] {
        std::ofstream(fresh, std::ios::binary) << theirs;
        ASSERT_EQ(rename(fresh.c_str(), resolv_.c_str()), 0);
    };
    Write(original);
    resolverfile::SetBeforeWriteForTest(swapIn);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(resolv_ + ": another file took its place while we wrote: left as it is"),
              std::string::npos)
        << log;
    EXPECT_EQ(Read(resolv_), theirs);
    EXPECT_TRUE(NothingSaved());

    Write(original);
    resolverfile::SetBeforeWriteForTest(nullptr);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    resolverfile::SetBeforeWriteForTest(swapIn);
    Withdraw();
    EXPECT_EQ(Read(resolv_), theirs);
    EXPECT_EQ(Read(saved_), original);
    resolverfile::SetBeforeWriteForTest(nullptr);
    Withdraw();
    EXPECT_EQ(Read(resolv_), theirs);
    EXPECT_TRUE(NothingSaved());
}

// A FIFO in the file's place, at connect or put there while connected, or
// in the saved copy's, is no file of ours: opened without waiting and left
// alone, so that the connect, the disconnect and the start-up return (as
// root, a wait here kept the routes until the next start). The copy waits
// for the file to come back.
TEST_F(DnsConfigTest, AFifoInTheFilesPlaceHoldsNothingUp) {
    const std::string original = "nameserver 192.168.1.1\n";
    auto isFifo = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
    ASSERT_EQ(mkfifo(resolv_.c_str(), 0644), 0);
    EXPECT_EQ(InChild([] { return !dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}); }), "");
    EXPECT_TRUE(NothingSaved());

    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    Write(original);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    ASSERT_EQ(mkfifo(resolv_.c_str(), 0644), 0);
    EXPECT_EQ(InChild([this] {
                  Withdraw();
                  return true;
              }),
              "");
    EXPECT_EQ(InChild([] {
                  dnsconfig::ResetAtStartup();
                  return true;
              }),
              "");
    EXPECT_TRUE(isFifo(resolv_));
    EXPECT_EQ(Read(saved_), original);
    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_TRUE(NothingSaved());

    ASSERT_EQ(mkfifo(saved_.c_str(), 0600), 0);
    EXPECT_EQ(InChild([] {
                  dnsconfig::ResetAtStartup();
                  return true;
              }),
              "");
    EXPECT_TRUE(isFifo(saved_));
    EXPECT_EQ(Read(resolv_), original);
}

// A device in the file's place, at connect or put there while connected,
// is never opened, not even to read it: for some devices an open is an
// action of its own. The copy waits for the file to come back.
TEST_F(DnsConfigTest, ADeviceInTheFilesPlaceIsNeverOpened) {
    const std::string original = "nameserver 192.168.1.1\n";
    auto putDevice = [&] {
        ASSERT_EQ(mknod(resolv_.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);  // as /dev/null
    };
    // Whether anything opened the file since the last look (the watch of
    // a file removed reports only that it ended).
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    auto opened = [&] {
        alignas(inotify_event) char events[4096];
        bool any = false;
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                any = any || (event->mask & IN_OPEN) != 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return any;
    };
    putDevice();
    ASSERT_GE(inotify_add_watch(watch, resolv_.c_str(), IN_OPEN), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(resolv_ + ": not a regular file: left as it is"), std::string::npos) << log;
    EXPECT_FALSE(opened());
    EXPECT_TRUE(NothingSaved());

    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    Write(original);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    putDevice();
    ASSERT_GE(inotify_add_watch(watch, resolv_.c_str(), IN_OPEN), 0);
    testing::internal::CaptureStderr();
    Withdraw();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(resolv_ + ": not a regular file: left as it is"), std::string::npos) << log;
    EXPECT_FALSE(opened());
    EXPECT_EQ(Read(saved_), original);
    close(watch);
}

TEST_F(DnsConfigTest, SavedCopyStaysUntilItIsGivenBack) {
    const std::string original = "nameserver 192.168.1.1\n";
    Write(original);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    // The file cannot be written: the copy must survive for a later try.
    ASSERT_EQ(unlink(resolv_.c_str()), 0);
    ASSERT_EQ(mkdir(resolv_.c_str(), 0700), 0);
    Withdraw();
    EXPECT_EQ(Read(saved_), original);
    // Removed by another program: the original is written afresh.
    ASSERT_EQ(rmdir(resolv_.c_str()), 0);
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
}

// Withdraw answers for what it did: a file it could not give back (made
// read-only after the connect, as a read-only bind or chattr +i does) or a
// revert that failed is not given back, and stays for a later try; a file
// another program rewrote whole is its, and so given back; a link with
// nothing of ours has nothing to revert.
TEST_F(DnsConfigTest, WithdrawSaysWhetherAnythingOfOursStays) {
    const std::string original = "nameserver 192.168.1.1\n";
    Write(original);
    // A read-only bind of the file over itself, in a mount namespace of the
    // child's own.
    std::string what = InChild([&] {
        if (!dnsconfig::SetServers(Orvex1(), {"10.198.75.61"})) return false;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(resolv_.c_str(), resolv_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, resolv_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return false;
        testing::internal::CaptureStderr();
        bool givenBack = Withdraw();
        std::string said = testing::internal::GetCapturedStderr();
        bool told = said == resolv_ + ": Read-only file system: left as it is\n";
        bool kept = Read(resolv_) == "nameserver 10.198.75.61\n" && Read(saved_) == original;
        if (givenBack || !told || !kept)
            std::fprintf(stderr, "read-only: %d, said: %s", givenBack, said.c_str());
        // Writable again: the next try gives it back.
        return !givenBack && told && kept && umount(resolv_.c_str()) == 0 && Withdraw() &&
               Read(resolv_) == original;
    });
    EXPECT_EQ(what, "") << "a read-only resolver file";

    // Rewritten whole by another program meanwhile: nothing of ours stays.
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    Write("nameserver 172.16.0.1\n");
    EXPECT_TRUE(Withdraw());
    EXPECT_EQ(Read(resolv_), "nameserver 172.16.0.1\n");

    int revertAnswer = 1;
    std::vector<std::string> reverts;
    ResolvectlRecordingReverts(&revertAnswer, &reverts);
    EXPECT_TRUE(Withdraw()) << "nothing of ours on the link";
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Withdraw()) << "a revert that exits 1";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "resolvectl revert orvex1 failed: the link keeps our DNS servers\n");
    revertAnswer = 0;
    EXPECT_TRUE(Withdraw()) << "the revert tried again";
    EXPECT_EQ(reverts, (std::vector<std::string>{"orvex1", "orvex1"}));
}

// A restore whose write the kernel fails (the disk full, an I/O error, or
// an error that only close reports, as a network file system does) has not
// given the file back: the saved original is kept and that is said; the
// next try writes it back whole, whatever part of the file the failed
// write left.
TEST_F(DnsConfigTest, ARestoreWhoseWriteFailsKeepsTheSavedOriginal) {
    const std::string original = "search corp.example\nnameserver 192.168.1.1\n";
    struct Row {
        const char* name;
        int call;  // the system call refused on the file the restore opens
        int error;
    };
    const Row rows[] = {
        {"the disk full", __NR_write, ENOSPC},
        {"an I/O error", __NR_write, EIO},
        {"an error only close reports", __NR_close, EIO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Write(original);
        ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
        std::string what = InChild([&] {
            // Refused on every descriptor opened from the write's open on.
            resolverfile::SetBeforeWriteForTest([&] {
                int lowest = dup(0);
                close(lowest);
                if (!RefuseOnDescriptorsFrom(row.call, lowest, row.error)) std::abort();
            });
            testing::internal::CaptureStderr();
            bool givenBack = Withdraw();
            std::string said = testing::internal::GetCapturedStderr();
            bool told = said == resolv_ + ": could not be written whole; the saved original is kept\n";
            bool kept = Read(saved_) == original;
            if (givenBack || !told || !kept)
                std::fprintf(stderr, "given back: %d, copy kept: %d, said: %s", givenBack, kept,
                             said.c_str());
            return !givenBack && told && kept;
        });
        EXPECT_EQ(what, "");
        EXPECT_TRUE(Withdraw());
        EXPECT_EQ(Read(resolv_), original);
        EXPECT_TRUE(NothingSaved());
    }
}

// Our TUN gone, or its look-up failed: the resolver file needs no link
// and is given back either way. resolvectl's settings went with a link
// that is gone; where the link may still be there they are reverted by
// the name they were set under, and stay when that fails.
TEST_F(DnsConfigTest, AWithdrawalWithoutTheLinkGivesBackWhatNeedsNone) {
    const std::string original = "nameserver 192.168.1.1\n";
    for (dnsconfig::Link link : {dnsconfig::Link::kGone, dnsconfig::Link::kUnknown}) {
        Write(original);
        ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
        EXPECT_TRUE(Withdraw(link));
        EXPECT_EQ(Read(resolv_), original);
        EXPECT_TRUE(NothingSaved());
    }

    int revertAnswer = 1;
    std::vector<std::string> reverts;
    ResolvectlRecordingReverts(&revertAnswer, &reverts);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Withdraw(dnsconfig::Link::kUnknown)) << "a revert that exits 1";
    testing::internal::GetCapturedStderr();
    revertAnswer = 0;
    EXPECT_TRUE(Withdraw(dnsconfig::Link::kUnknown));
    // The record of what resolvectl set goes with what it names, whichever way.
    const std::string record = dir_.path() + "/run/resolvectl.links";
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the record outlived the revert";
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    ASSERT_EQ(access(record.c_str(), F_OK), 0);
    EXPECT_TRUE(Withdraw(dnsconfig::Link::kGone));
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the record outlived the link";
    EXPECT_TRUE(Withdraw()) << "nothing of ours left on the link";
    EXPECT_EQ(reverts, (std::vector<std::string>{"orvex1", "orvex1"})) << "a link that is gone reverted";
}

// The give-back takes the way the connect laid, whatever answers by then.
// The resolver file laid and systemd-resolved answering by the give-back:
// the file is given back, no revert runs. resolvectl laid and
// systemd-resolved gone by then: not answered, said, the record kept, the
// file left alone; reverted once it answers again. Never the other way.
TEST_F(DnsConfigTest, TheGiveBackTakesTheWayTheConnectLaid) {
    const std::string original = "nameserver 192.168.1.1\n";
    const std::string record = dir_.path() + "/run/resolvectl.links";
    int revertAnswer = 0;
    std::vector<std::string> reverts;
    Write(original);
    const dnsconfig::Way file = Orvex1();
    ASSERT_EQ(file.kind, dnsconfig::Way::kResolverFile);
    ASSERT_TRUE(dnsconfig::SetServers(file, {"10.198.75.61"}));
    ResolvectlRecordingReverts(&revertAnswer, &reverts);
    EXPECT_EQ(dnsconfig::Withdraw(file, dnsconfig::Link::kOurs), GiveBackAnswer::kGone);
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_TRUE(NothingSaved());
    EXPECT_TRUE(reverts.empty());

    const dnsconfig::Way resolvectl = Orvex1();
    ASSERT_EQ(resolvectl, (dnsconfig::Way{dnsconfig::Way::kResolvectl, "orvex1"}));
    ASSERT_TRUE(dnsconfig::SetServers(resolvectl, {"10.198.75.61"}));
    dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
    for (dnsconfig::Link link : {dnsconfig::Link::kOurs, dnsconfig::Link::kUnknown}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dnsconfig::Withdraw(resolvectl, link), GiveBackAnswer::kNotAnswered);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "resolvectl: the DNS settings on orvex1 cannot be reverted: systemd-resolved does not answer "
            "here; the next start tries again\n");
    }
    EXPECT_TRUE(reverts.empty());
    EXPECT_EQ(Read(record), "orvex1\n");
    EXPECT_EQ(Read(resolv_), original);
    dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
    EXPECT_EQ(dnsconfig::Withdraw(resolvectl, dnsconfig::Link::kOurs), GiveBackAnswer::kGone);
    EXPECT_EQ(reverts, std::vector<std::string>{"orvex1"});
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the record outlived the revert";
}

TEST_F(DnsConfigTest, StartupRestoresACopyLeftByAnEarlierRun) {
    // A crash right after our write: the file is ours, byte for byte back.
    const std::string original = "search a.example\nnameserver 192.168.1.1";
    Write(original);
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(Read(resolv_), original);
    EXPECT_NE(access(saved_.c_str(), F_OK), 0);
    EXPECT_NE(access(ours_.c_str(), F_OK), 0);

    // A copy without any record (an older run): the copy as it is, through
    // a link there too, which is then taken for the machine's own.
    const std::string target = dir_.path() + "/target.conf";
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "a file");
        unlink(resolv_.c_str());
        if (linked) {
            ASSERT_EQ(symlink(target.c_str(), resolv_.c_str()), 0);
        }
        Write("nameserver 10.198.75.61\n");
        std::ofstream(saved_, std::ios::binary) << original;
        dnsconfig::ResetAtStartup();
        EXPECT_EQ(Read(resolv_), original);
        EXPECT_EQ(LinkTarget(), linked ? target : "");
        EXPECT_NE(access(saved_.c_str(), F_OK), 0);
    }
}

TEST_F(DnsConfigTest, AddWithoutPrimaryKeepsTheServersThere) {
    Write("nameserver 192.168.1.1\n");
    ASSERT_TRUE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
    EXPECT_EQ(Read(resolv_), "nameserver 192.168.1.1\nnameserver 8.8.4.4\n");
}

// systemd-resolved is found by its socket under the run folder (answered,
// in our network namespace); the link then gets its servers, the catch-all
// routing domain and the default route, and revert takes them back.
TEST_F(DnsConfigTest, ResolvedFoundByItsSocketGetsTheCatchAllDomain) {
    std::vector<std::vector<std::string>> runs;
    dnsconfig::SetResolvectlRunnerForTest([&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return 0;
    });
    const std::string run = dir_.path() + "/run";
    dnsconfig::SetRunFolderForTest(run);
    std::filesystem::create_directories(run + "/systemd/resolve");
    const std::string socketPath = run + "/systemd/resolve/io.systemd.Resolve";
    auto bindAt = [&](bool listening) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
        unlink(socketPath.c_str());
        EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 64), 0);
        }
        return fd;
    };
    Write("nameserver 192.168.1.1\n");

    // A process that merely carries the resolver's name proves nothing.
    pid_t namesake = fork();
    if (namesake == 0) {
        prctl(PR_SET_NAME, "systemd-resolve");
        pause();
        _exit(0);
    }
    ASSERT_GT(namesake, 0);

    // No socket, or one nobody answers: the resolver file is ours to edit.
    for (bool stale : {false, true}) {
        int fd = stale ? bindAt(false) : -1;
        dnsconfig::SetBackendForTest(dnsconfig::Backend::Auto);
        EXPECT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
        EXPECT_EQ(Read(resolv_), "nameserver 10.198.75.61\n");
        Withdraw();
        EXPECT_EQ(Read(resolv_), "nameserver 192.168.1.1\n");
        EXPECT_TRUE(runs.empty());
        if (fd >= 0) close(fd);
    }

    kill(namesake, SIGKILL);
    waitpid(namesake, nullptr, 0);

    int fd = bindAt(true);
    EXPECT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    EXPECT_TRUE(dnsconfig::AddServer(Orvex1(), "8.8.4.4"));
    dnsconfig::FlushCaches();
    Withdraw();
    Withdraw();
    close(fd);
    std::vector<std::vector<std::string>> want{
        {"resolvectl", "dns", "orvex1", "10.198.75.61"},
        {"resolvectl", "domain", "orvex1", "~."},
        {"resolvectl", "default-route", "orvex1", "yes"},
        {"resolvectl", "dns", "orvex1", "10.198.75.61", "8.8.4.4"},
        {"resolvectl", "domain", "orvex1", "~."},
        {"resolvectl", "default-route", "orvex1", "yes"},
        {"resolvectl", "flush-caches"},
        {"resolvectl", "revert", "orvex1"},
    };
    EXPECT_EQ(runs, want);
    EXPECT_EQ(Read(resolv_), "nameserver 192.168.1.1\n");
}

// What resolvectl set on a link outlives a kill of the run that set it, so
// the link is recorded (in the run folder, 0600) before anything is set on
// it, and the next start reverts each recorded link and forgets it. A
// revert that fails on a link still there, or no systemd-resolved to ask,
// is said and the link kept for the start after; a link that is gone took
// its settings with it. A link in the record's place is never followed:
// nothing is set then.
TEST_F(DnsConfigTest, WhatResolvectlSetOutlivesAKillAndTheNextStartRevertsIt) {
    // orvex2 is there, orvex3 is not: in a network of the test's own.
    ASSERT_TRUE(EnterPrivateNetwork());
    ASSERT_TRUE(Ip("tuntap add dev orvex2 mode tun"));
    const std::string record = dir_.path() + "/run/resolvectl.links";
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, int> revertAnswer;
    dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
    dnsconfig::SetResolvectlRunnerForTest([&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return argv.size() == 3 && argv[1] == "revert" ? revertAnswer[argv[2]] : 0;
    });
    using Runs = std::vector<std::vector<std::string>>;
    // A run that set the links and was killed: a child that ends without
    // its disconnect.
    auto killedAfterSetting = [&](std::vector<std::string> links) {
        return InChild([links] {
            for (const std::string& link : links)
                if (!dnsconfig::SetServers(dnsconfig::ChooseWay(link), {"10.198.75.61"})) return false;
            return true;
        });
    };

    // A disconnect reverts and forgets.
    ASSERT_TRUE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    EXPECT_EQ(Read(record), "orvex1\n");
    ASSERT_TRUE(Withdraw());
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the record outlived the revert";

    ASSERT_EQ(killedAfterSetting({"orvex1", "orvex2", "orvex3"}), "");
    struct stat st {};
    ASSERT_EQ(lstat(record.c_str(), &st), 0) << "no record outlived the kill";
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) << std::oct << st.st_mode;
    EXPECT_EQ(Read(record), "orvex1\norvex2\norvex3\n");

    // No systemd-resolved answers: said, and kept.
    dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
    runs.clear();
    testing::internal::CaptureStderr();
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "resolvectl: the DNS settings an earlier run set on orvex1, orvex2, orvex3 cannot be reverted: "
              "systemd-resolved does not answer here; the next start tries again\n");
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(Read(record), "orvex1\norvex2\norvex3\n");

    // The reverts of the link still there and of the one that is gone fail.
    dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
    revertAnswer = {{"orvex2", 1}, {"orvex3", 1}};
    testing::internal::CaptureStderr();
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "resolvectl revert orvex2 failed: the link keeps the DNS servers an earlier run set; the next "
              "start tries again\n");
    EXPECT_EQ(runs, (Runs{{"resolvectl", "revert", "orvex1"},
                          {"resolvectl", "revert", "orvex2"},
                          {"resolvectl", "revert", "orvex3"}}));
    EXPECT_EQ(Read(record), "orvex2\n");
    revertAnswer.clear();
    runs.clear();
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(runs, (Runs{{"resolvectl", "revert", "orvex2"}}));
    EXPECT_NE(access(record.c_str(), F_OK), 0) << "the record outlived the reverts";

    // A link in the record's place, made by whoever could: not followed.
    const std::string elsewhere = dir_.path() + "/elsewhere";
    std::ofstream(elsewhere) << "kept\n";
    ASSERT_EQ(symlink(elsewhere.c_str(), record.c_str()), 0);
    runs.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("resolvectl: orvex1 left as it is: the record of the link cannot be kept (", 0), 0u)
        << said;
    EXPECT_TRUE(runs.empty()) << "set without a record";
    EXPECT_EQ(Read(elsewhere), "kept\n");
    EXPECT_TRUE(Withdraw()) << "nothing was set";
    EXPECT_TRUE(runs.empty());
}

// The record names only links of ours: our TUN's name form, orvexN. Any
// other line (another program's link, a name resolvectl would take for an
// option, a path) is said at the start and dropped from the record, never
// reverted. A record of more names than our runs lay is not ours: refused
// whole, said, nothing reverted and nothing added to it, left as it is.
TEST_F(DnsConfigTest, TheResolvectlRecordNamesOnlyLinksOfOurs) {
    const std::string record = dir_.path() + "/run/resolvectl.links";
    ASSERT_EQ(mkdir((dir_.path() + "/run").c_str(), 0755), 0);
    std::vector<std::vector<std::string>> runs;
    dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
    dnsconfig::SetResolvectlRunnerForTest([&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return 0;
    });
    using Runs = std::vector<std::vector<std::string>>;
    std::string many;
    for (int n = 1; n <= 5000; ++n) many += "orvex" + std::to_string(n) + "\n";
    const std::string refused =
        "resolvectl: the record of the links an earlier run set cannot be read: "
        "resolvectl.links: names 5000 links, more than 8 our runs lay: not ours, left "
        "as it is\n";
    auto dropped = [](const std::string& name) {
        return "resolvectl: the record of the links an earlier run set names \"" + name +
               "\", which is no link of ours: dropped, not reverted\n";
    };
    struct Row {
        const char* name;
        std::string record;
        Runs reverts;
        std::string said;
        std::string left;  // the record afterwards; empty: none
    };
    const Row rows[] = {
        {"another program's link",
         "s16a\norvex1\n",
         {{"resolvectl", "revert", "orvex1"}},
         dropped("s16a"),
         ""},
        {"names it refuses",
         "--help\n../x\nl o\norvex0\norvex1x\n\n",
         {},
         dropped("--help") + dropped("../x") + dropped("l o") + dropped("orvex0") + dropped("orvex1x"),
         ""},
        {"more names than a run lays", many, {}, refused, many},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(record, std::ios::binary | std::ios::trunc) << row.record;
        runs.clear();
        testing::internal::CaptureStderr();
        dnsconfig::ResetAtStartup();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.said);
        EXPECT_EQ(runs, row.reverts);
        EXPECT_EQ(access(record.c_str(), F_OK) == 0 ? Read(record) : "", row.left);
    }
    // Nothing is added to a record that is not ours: nothing is set.
    runs.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(Read(record), many);
    unlink(record.c_str());
    // Nor to one of ours that is full; a name not of ours is never recorded.
    std::string full;
    for (int n = 1; n <= 8; ++n) full += "orvex" + std::to_string(n) + "\n";
    std::ofstream(record, std::ios::binary | std::ios::trunc) << full;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dnsconfig::SetServers(dnsconfig::ChooseWay("orvex9"), {"10.198.75.61"}));
    EXPECT_FALSE(dnsconfig::SetServers(dnsconfig::ChooseWay("lo"), {"10.198.75.61"}));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(Read(record), full);
}

// A save cut short (here by the file size limit, as a crash or a full disk
// would) leaves no part of a copy: the start-up after it has nothing to
// give back and the file stays whole.
TEST_F(DnsConfigTest, ASaveCutShortLeavesNoPartOfACopyToWriteBack) {
    std::string original = "# the machine's own\n";
    while (original.size() < 300) original += "search a.example b.example c.example\n";
    original += "nameserver 192.168.1.1\n";
    Write(original);
    EXPECT_EQ(InChild([] {
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit cut = {64, 64};
                  setrlimit(RLIMIT_FSIZE, &cut);
                  return !dnsconfig::SetServers(Orvex1(), {"10.198.75.61"});
              }),
              "");
    EXPECT_EQ(Read(resolv_), original);
    dnsconfig::ResetAtStartup();
    EXPECT_EQ(Read(resolv_), original);
}

// Whether a copy is saved is one answer for the connect and the disconnect:
// a copy the disconnect cannot read (a folder or a FIFO in its place) is
// none, so the connect leaves the file alone rather than change it with
// nothing to give back.
TEST_F(DnsConfigTest, ACopyThatCannotBeReadIsNoneForTheConnectEither) {
    const std::string original = "nameserver 192.168.1.1\n";
    Write(original);
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "a FIFO");
        ASSERT_EQ(folder ? mkdir(saved_.c_str(), 0700) : mkfifo(saved_.c_str(), 0600), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(InChild([] { return !dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}); }), "");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(resolv_ + ": the saved copy " + saved_ + " cannot be read"), std::string::npos)
            << log;
        EXPECT_EQ(Read(resolv_), original);
        Withdraw();
        EXPECT_EQ(Read(resolv_), original);
        ASSERT_EQ(folder ? rmdir(saved_.c_str()) : unlink(saved_.c_str()), 0);
    }
}

// A file past the resolver file's bound is told as such, whatever errno an
// earlier call left behind.
TEST_F(DnsConfigTest, AnOversizedFileIsToldAsOneWhateverErrnoHeld) {
    Write(std::string((1u << 20) + 1, '#'));
    testing::internal::CaptureStderr();
    errno = EINTR;
    EXPECT_FALSE(dnsconfig::SetServers(Orvex1(), {"10.198.75.61"}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, resolv_ + ": larger than a resolver file: left as it is\n");
    EXPECT_TRUE(NothingSaved());
}

}  // namespace
