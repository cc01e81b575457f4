#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "foundation/Deployment.h"

namespace {

TEST(Deployment, FileOverridesDefaultsKeyByKey) {
    char tmpl[] = "/tmp/lk-deploy-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/deployment.ini";
    std::ofstream(file) << "[basic]\nca_bundle = /etc/custom-ca.pem\nunknown_key=ignored\n[other]\ntls_verify=0\n";

    CDeployment& d = CDeployment::GetInstance();
    d.LoadFile(file);
    EXPECT_EQ(d.Get(deployment::kCaBundle), "/etc/custom-ca.pem");
    // Keys outside section "basic" or missing keep the built-in values.
    EXPECT_TRUE(d.GetBool(deployment::kTlsVerify));
    EXPECT_EQ(d.Get(deployment::kContainerDigitConstant), std::string(63, '5'));
    EXPECT_EQ(d.Get("unknown_key"), "");

    // The shipped file holds exactly the built-in values.
    d.LoadFile(LARKMOOR_SOURCE_DIR "/config/deployment.ini");
    for (const CDeployment::Key& k : CDeployment::Keys())
        EXPECT_EQ(d.Get(k.name), k.defaultValue) << k.name;

    d.LoadFile(dir + "/missing.ini");
    EXPECT_EQ(d.Get(deployment::kCaBundle), "");
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
