// The deployment's CA file as a program of another user's takes it: the
// program owner's exception reaches the files beside that program (its
// folder and below) and nothing else of theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "foundation/CaBundle.h"
#include "foundation/Deployment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestInCopy.h"

namespace {

constexpr uid_t kUser = 65534;  // the other user, who owns the copy of this program
constexpr char kPathsVariable[] = "LK_CA_BUNDLE_PATHS";

// What the copy runs: for each path in the variable (one a line), whether
// the bundle was taken ("taken") or why not.
TEST(CaBundle, TakenByThisProgram) {
    const char* paths = getenv(kPathsVariable);
    if (paths == nullptr) GTEST_SKIP() << "run by CaBundle.ProgramOwnersExceptionStaysInTheProgramsFolder";
    std::istringstream lines(paths);
    for (std::string path; std::getline(lines, path);) {
        CDeployment::GetInstance().Set(deployment::kCaBundle, path);
        auto bundle = DeploymentCaBundle();
        std::printf("BUNDLE %s=%s\n", path.c_str(), bundle->Taken() ? "taken" : bundle->refusal.c_str());
    }
}

void Own(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0) << path;
}

TEST(CaBundle, ProgramOwnersExceptionStaysInTheProgramsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    TempFolder temp("cabundle");
    const std::string base = temp.path();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    // The user's tree: the program's folder, a folder beside it, and one
    // whose name only begins as the program's does.
    for (const char* folder : {"/program", "/program/config", "/other", "/program2"}) {
        ASSERT_EQ(mkdir((base + folder).c_str(), 0755), 0);
        Own(base + folder, 0755);
    }
    const std::string program = base + "/program/larkmoor";
    std::filesystem::copy_file("/proc/self/exe", program);
    Own(program, 0755);
    const std::map<std::string, bool> taken = {
        {base + "/program/config/ca.pem", true},
        {base + "/other/ca.pem", false},
        {base + "/program2/ca.pem", false},
    };
    std::string paths;
    for (const auto& [path, yes] : taken) {
        std::ofstream(path) << "-----BEGIN CERTIFICATE-----\n";
        Own(path, 0644);
        paths += path + "\n";
    }

    const std::string text =
        OutputOfTestInCopy(program, "CaBundle.TakenByThisProgram", kPathsVariable, paths);
    std::map<std::string, std::string> said;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("BUNDLE ", 0) == 0)
            said[line.substr(7, line.find('=') - 7)] = line.substr(line.find('=') + 1);
    for (const auto& [path, yes] : taken) {
        SCOPED_TRACE(path);
        ASSERT_EQ(said.count(path), 1u) << text;
        if (yes)
            EXPECT_EQ(said[path], "taken");
        else
            EXPECT_EQ(said[path].rfind("ca_bundle " + path + " ignored: ", 0), 0u) << said[path];
    }
}

}  // namespace
