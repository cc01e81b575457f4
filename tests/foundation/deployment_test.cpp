#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Deployment.h"
#include "platform/files/PrivateProfile.h"
#include "tests/support/ChildReport.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(Deployment, FileOverridesDefaultsKeyByKey) {
    char tmpl[] = "/tmp/lk-deploy-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/deployment.ini";
    std::ofstream(file)
        << "[basic]\nca_bundle = /etc/custom-ca.pem\nunknown_key=ignored\n[other]\ntls_verify=0\n";

    CDeployment& d = CDeployment::GetInstance();
    d.LoadFile(file);
    EXPECT_EQ(d.Get(deployment::kCaBundle), "/etc/custom-ca.pem");
    // Keys outside section "basic" or missing keep the built-in values.
    EXPECT_TRUE(d.GetBool(deployment::kTlsVerify));
    EXPECT_EQ(d.Get(deployment::kContainerDigitConstant), std::string(63, '5'));
    EXPECT_EQ(d.Get("unknown_key"), "");

    d.LoadFile(dir + "/missing.ini");
    EXPECT_EQ(d.Get(deployment::kCaBundle), "");
    std::filesystem::remove_all(dir);
}

// /dev/stdin, /proc/self/fd/N and /dev/fd/N lead through procfs, where the
// kernel goes straight to whatever the descriptor is: here a user's file or
// a pipe, whose folders' names say nothing. Root ignores such a file, says
// so, and reads its own.
TEST(Deployment, AFileReachedThroughProcfsIsIgnoredByRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempFolder temp("deploy-procfs");
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string own = temp.path() + "/deployment.ini", user = temp.Folder("user");
    const std::string theirs = user + "/deployment.ini";
    const std::string rootsValue = "https://root.example.com/api",
                      theirText = "[basic]\nservice_api_base=http://127.0.0.1:9/theirs\n";
    std::ofstream(own) << "[basic]\nservice_api_base=" << rootsValue << "\n";
    std::ofstream(theirs) << theirText;
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    CDeployment& d = CDeployment::GetInstance();  // made here, so each child only loads
    constexpr int kHeld = 7;
    for (bool overPipe : {false, true}) {
        for (const std::string& name : {std::string("/dev/stdin"), "/proc/self/fd/" + std::to_string(kHeld),
                                        "/dev/fd/" + std::to_string(kHeld)}) {
            SCOPED_TRACE(name + (overPipe ? " over a pipe" : " over a user's file"));
            // In a child: its standard input, and the refusal said once.
            ChildReport child = RunInChild([&](std::string& out) {
                int source = -1;
                if (overPipe) {
                    int ends[2];
                    if (::pipe(ends) != 0 || write(ends[1], theirText.data(), theirText.size()) < 0) return 1;
                    close(ends[1]);
                    source = ends[0];
                } else {
                    source = open(theirs.c_str(), O_RDONLY);
                }
                if (source < 0 || dup2(source, 0) != 0 || dup2(source, kHeld) != kHeld) return 2;
                setenv("LARKMOOR_DEPLOYMENT_FILE", name.c_str(), 1);
                testing::internal::CaptureStderr();
                d.LoadEnvironmentFileOr(own);
                out = d.Get("service_api_base") + "\n" + testing::internal::GetCapturedStderr();
                return 0;
            });
            ASSERT_TRUE(child.exitedWithZero) << child.text;
            EXPECT_EQ(child.text,
                      rootsValue + "\nLARKMOOR_DEPLOYMENT_FILE " + name +
                          " ignored: a link on procfs, which leads where its text does not say\n");
        }
    }
}

// A deployment file that cannot be used is told with its own reason, and
// the program's own file applies, a missing one too: that is no "every key
// its default".
TEST(Deployment, AFileThatCannotBeUsedIsToldWhyAndTheOwnFileApplies) {
    TempFolder temp("deploy-reasons");
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string own = temp.path() + "/deployment.ini", value = "https://own.example.com/api";
    std::ofstream(own) << "[basic]\nservice_api_base=" << value << "\n";
    const std::string fifo = temp.path() + "/fifo", folder = temp.Folder("folder.ini"),
                      big = temp.path() + "/big.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::ofstream(big) << "[basic]\nservice_api_base=http://127.0.0.1:9/big\n;" << std::string(1u << 20, 'x');
    struct Case {
        std::string path, why;
        bool asRoot;
    };
    std::vector<Case> cases = {
        {temp.path() + "/missing.ini", "not found", false},
        {fifo, "not a regular file", false},
        {folder, "not a regular file", false},
        {big, "larger than 1 MiB", false},
        {temp.path() + "/../deployment.ini", "not an absolute path free of \".\" and \"..\"", true},
    };
    if (geteuid() == 0) {
        const std::string user = temp.Folder("user");
        std::ofstream(user + "/deployment.ini") << "[basic]\nservice_api_base=http://127.0.0.1:9/theirs\n";
        ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
        cases.push_back({user + "/deployment.ini",
                         "a folder or link on its way is not root's own or others may write it", true});
    }
    CDeployment& d = CDeployment::GetInstance();  // made here, so each child only loads
    for (const Case& c : cases) {
        if (c.asRoot && geteuid() != 0) continue;
        SCOPED_TRACE(c.path);
        ChildReport child = RunInChild([&](std::string& out) {
            setenv("LARKMOOR_DEPLOYMENT_FILE", c.path.c_str(), 1);
            testing::internal::CaptureStderr();
            d.LoadEnvironmentFileOr(own);
            out = d.Get("service_api_base") + "\n" + testing::internal::GetCapturedStderr();
            return 0;
        });
        ASSERT_TRUE(child.exitedWithZero) << child.text;
        EXPECT_EQ(child.text, value + "\nLARKMOOR_DEPLOYMENT_FILE " + c.path + " ignored: " + c.why + "\n");
    }
}

// The shipped file lists every key the program reads, each once with its
// built-in value, and no key the program does not know.
TEST(Deployment, ShippedFileAndKeyTableAgree) {
    const std::string shipped = LARKMOOR_SOURCE_DIR "/config/deployment.ini";
    std::map<std::string, int> listed;
    // Read here, not through the profile engine: a user's tree that root
    // tests is no file root would take.
    std::ifstream in(shipped);
    std::stringstream whole;
    whole << in.rdbuf();
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : platform::ParseProfileSection(whole.str(), "basic"))
        values.emplace(name, value);
    std::istringstream lines(whole.str());
    std::string line, section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        EXPECT_EQ(section, "[basic]") << line;
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        ++listed[line.substr(0, eq)];
    }
    std::set<std::string> known;
    for (const CDeployment::Key& k : CDeployment::Keys()) {
        known.insert(k.name);
        EXPECT_EQ(listed[k.name], 1) << k.name;
        ASSERT_EQ(values.count(k.name), 1u) << k.name;
        EXPECT_EQ(values[k.name], k.defaultValue) << k.name;
    }
    for (const auto& entry : listed)
        EXPECT_EQ(known.count(entry.first), 1u) << "not a key the program reads: " << entry.first;
}

}  // namespace
