/*
 * Checks where the program finds itself and its data folder. The executable path is absolute and
 * sits under a folder given without a trailing slash. The data folder comes from an absolute
 * XDG_DATA_HOME; a relative one is passed over for HOME plus "/.local/share", and with neither
 * set, for the password entry's home. The test saves and restores the environment it changes.
 */
#include "platform/files/ProcessPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(ProcessPaths, ExecutablePathAndFolder) {
    std::string path = platform::GetExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("platform_tests"), std::string::npos);
    std::string folder = platform::GetExecutableFolder();
    EXPECT_EQ(path.rfind(folder + "/", 0), 0u);
    EXPECT_NE(folder.back(), '/');
}

TEST(ProcessPaths, AppDataFolderFollowsXdgThenHome) {
    std::string savedXdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    bool hadXdg = std::getenv("XDG_DATA_HOME") != nullptr;
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    bool hadHome = std::getenv("HOME") != nullptr;
    // Root follows only folders of its own, so they must exist or be made.
    char tmpl[] = "/tmp/lk-appdata-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    mkdir((dir + "/home").c_str(), 0700);

    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    EXPECT_EQ(platform::GetAppDataFolder(), dir + "/data");
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // HOME is given with a trailing slash, yet the expected result has none doubled: "dir/home/"
    // gives "dir/home/.local/share".
    setenv("HOME", (dir + "/home/").c_str(), 1);
    EXPECT_EQ(platform::GetAppDataFolder(), dir + "/home/.local/share");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    std::string fromPasswd = platform::GetAppDataFolder();  // root's entry here
    EXPECT_NE(fromPasswd.find("/.local/share"), std::string::npos);

    // Only variables that were set before are restored, so one that was unset stays unset.
    if (hadXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    if (hadHome) setenv("HOME", savedHome.c_str(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
