// Started with `sudo -E`, root gets the desktop user's HOME and XDG_*: what
// the foundation writes and reads by them still follows root's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Deployment.h"
#include "foundation/InstallProfile.h"
#include "tests/support/PrivateRoot.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(RootFolders, TheInstallProfileGoesUnderRootsFoldersNotTheUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("rootprofile");
    const std::string base = temp.path();
    chmod(base.c_str(), 0755);
    const std::string user = base + "/home";  // the desktop user's home
    mkdir(user.c_str(), 0755);
    mkdir((user + "/data").c_str(), 0755);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((user + "/data").c_str(), 65534, 65534), 0);

    int failures = InChildWithPrivateRoot([&] {
        setenv("HOME", user.c_str(), 1);
        setenv("XDG_DATA_HOME", (user + "/data").c_str(), 1);
        WriteWorkDirectoryProfile(L"Mirelock", L"/opt/mirelock");
        return access("/root/.local/share/Mirelock/profile.ini", F_OK) != 0;
    });
    EXPECT_EQ(failures, 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user)) {
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " written by root";
    }
    EXPECT_FALSE(std::filesystem::exists(user + "/data/Mirelock"));
    EXPECT_FALSE(std::filesystem::exists(user + "/.local"));
}

// A deployment file named by the environment is followed by root only
// inside root's own folders; the folders of the test scripts (root's 0700
// folders in /tmp) still are.
TEST(RootFolders, DeploymentFileFromTheEnvironmentFollowsTheFolderRule) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("envdeployment");
    const std::string base = temp.path();  // 0700, root's, in sticky /tmp
    const std::string user = base + "/user";
    mkdir(user.c_str(), 0755);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    chmod(base.c_str(), 0755);
    const std::string deployment = "[basic]\nca_bundle=/chosen/by/them.pem\n";
    std::ofstream(user + "/deployment.ini") << deployment;
    std::ofstream(base + "/deployment.ini") << deployment;

    int failures = InChildWithPrivateRoot([&] {
        int bad = 0;
        std::string text;
        setenv("LARKMOOR_DEPLOYMENT_FILE", (user + "/deployment.ini").c_str(), 1);
        bad += CDeployment::ReadEnvironmentFile(&text) || !text.empty();
        setenv("LARKMOOR_DEPLOYMENT_FILE", (base + "/deployment.ini").c_str(), 1);
        bad += !CDeployment::ReadEnvironmentFile(&text) || text != deployment;
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
