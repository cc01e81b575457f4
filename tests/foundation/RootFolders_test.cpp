// Started with `sudo -E`, root gets the desktop user's HOME and XDG_*: its
// own files must still go under root's folders, and a folder that another
// user owns is never written.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/InstallProfile.h"
#include "platform/Folders.h"
#include "platform/ProcessPaths.h"
#include "platform/RegistryStore.h"
#include "platform/XdgAutostart.h"

namespace {

// Runs `body` in a forked child with a mount namespace of its own and an
// empty tmpfs over /root, so whatever lands in root's folders stays there;
// the child's exit code is the count of failed checks.
int InChildWithPrivateRoot(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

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

    EXPECT_TRUE(IsRootsOwnPath(own + "/not/yet/there"));
    EXPECT_TRUE(IsRootsOwnPath("/tmp"));  // sticky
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
        bad += platform::GetRegistryRoot() != "/var/lib/larkmoor/registry";
        WriteWorkDirectoryProfile(L"Mirelock", L"/opt/mirelock");
        bad += access("/root/.local/share/Mirelock/profile.ini", F_OK) != 0;
        // Root's own folders given the same way are followed.
        setenv("XDG_DATA_HOME", (own + "/data").c_str(), 1);
        bad += platform::GetAppDataFolder() != own + "/data";
        return bad;
    });
    EXPECT_EQ(failures, 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " written by root";
    }
    EXPECT_FALSE(std::filesystem::exists(user + "/data/Mirelock"));
    EXPECT_FALSE(std::filesystem::exists(user + "/.local"));
    std::filesystem::remove_all(base);
}

}  // namespace
