#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "foundation/Deployment.h"
#include "platform/PrivateProfile.h"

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
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The shipped file lists every key the program reads, each once with its
// built-in value, and no key the program does not know.
TEST(Deployment, ShippedFileAndKeyTableAgree) {
    const std::string shipped = LARKMOOR_SOURCE_DIR "/config/deployment.ini";
    std::map<std::string, int> listed;
    std::ifstream in(shipped);
    std::string line, section;
    while (std::getline(in, line)) {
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
        std::string value;
        EXPECT_TRUE(platform::ReadProfileString(shipped, "basic", k.name, &value)) << k.name;
        EXPECT_EQ(value, k.defaultValue) << k.name;
    }
    for (const auto& entry : listed)
        EXPECT_EQ(known.count(entry.first), 1u) << "not a key the program reads: " << entry.first;
}

}  // namespace
