/*
 * Tests loading the agent configuration from a container file in a temporary program folder, and
 * the links the authorization singleton builds from the deployment. Each fixture test resets the
 * global configuration before and after it. Containers are built by an external shell script, so
 * the reader is checked against files it did not write. Cases cover a missing file, a plain-text
 * file, the conversion of flags, text and numbers, and JSON that is not an object or not JSON at
 * all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "catalogue/AgentConfig.h"
#include "catalogue/WexAuthorization.h"
#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "platform/process/ChildProcess.h"
#include "tests/support/TempFolder.h"

namespace {

// A program folder whose config/agent.dat is built from JSON text by the
// foundation's openssl container script, independently of our writer.
class AgentConfigTest : public ::testing::Test {
protected:
    // Loading a deployment path that does not exist gives every test the same deployment state.
    void SetUp() override {
        CDeployment::GetInstance().LoadFile("/nonexistent/deployment.ini");
        ResetAgentConfig();
        // The config subfolder must be there before agent.dat is written into it.
        ASSERT_FALSE(dir_.Folder("config").empty());
    }
    void TearDown() override { ResetAgentConfig(); }
    // Writes the JSON to plain.json, then has the script build config/agent.dat from it with a
    // minimal PATH and the source tree's deployment.ini; the script must exit with 0 within 30000
    // ms.
    void WriteAgentDat(const std::string& json) {
        std::ofstream(folder_ + "/plain.json") << json;
        platform::SpawnOptions env;
        env.environment = {"PATH=/usr/bin:/bin",
                           "DEPLOYMENT_INI=" LARKMOOR_SOURCE_DIR "/config/deployment.ini"};
        ASSERT_EQ(
            platform::RunProcess("/bin/bash",
                                 {"bash", LARKMOOR_SOURCE_DIR "/tests/fixtures/foundation/container.sh",
                                  "build", "v2", folder_ + "/plain.json", folder_ + "/config/agent.dat"},
                                 env, nullptr, 30000),
            0);
    }
    std::wstring Folder() const { return dir_.wpath(); }
    TempFolder dir_{"agentdat"};
    // Binds after dir_ is built, because members are initialized in declaration order.
    const std::string& folder_ = dir_.path();
};

// Without a container file the loader returns 0, leaves the config unloaded and keeps the built-in
// defaults.
TEST_F(AgentConfigTest, NoFileKeepsTheDefaults) {
    EXPECT_EQ(LoadAgentConfig(Folder()), 0);
    const CAgentConfig& c = GetAgentConfig();
    EXPECT_FALSE(IsAgentConfigLoaded());
    EXPECT_FALSE(IsHiddenIpPort());
    EXPECT_EQ(GetSoftName(), L"Larkmoor");
    EXPECT_EQ(c.webad_height, 100);
    EXPECT_EQ(c.interface_access_key, "vkey5803");
    EXPECT_EQ(c.data_encrypt_key, "*&quarrystep-7&*");
    EXPECT_EQ(c.data_encrypt_iv, "7777777777777777");
    EXPECT_EQ(c.register_url, L"https://www.example.com");
    // By default the help link is the register link.
    EXPECT_EQ(c.help_url, c.register_url);
    EXPECT_TRUE(c.login_url.empty());

    // Neither does a file that is not a container.
    std::ofstream(folder_ + "/config/agent.dat") << R"({"softname":"Plain"})";
    // Plain JSON written straight to agent.dat, bypassing the script, is rejected the same way.
    EXPECT_EQ(LoadAgentConfig(Folder()), 0);
    EXPECT_EQ(GetSoftName(), L"Larkmoor");
}

TEST_F(AgentConfigTest, FileCases) {
    struct Case {
        const char* json;
        int result;
        std::function<void(const CAgentConfig&)> check;
    } cases[] = {
        {R"({"hidden_ip_port":true,"softname":"L\u00e4rkmoor","data_encrypt_key":"0123456789abcdef"})", 1,
         [](const CAgentConfig& c) {
             EXPECT_TRUE(c.loaded);
             EXPECT_TRUE(c.hidden_ip_port);
             EXPECT_EQ(c.softname, L"L\u00e4rkmoor");
             EXPECT_EQ(c.data_encrypt_key, "0123456789abcdef");
             // Keys missing from the JSON keep their defaults, as the IV does here.
             EXPECT_EQ(c.data_encrypt_iv, "7777777777777777");
         }},
        {R"({"softname":"Other"})", 1,
         [](const CAgentConfig& c) {
             EXPECT_TRUE(c.loaded);
             EXPECT_FALSE(c.hidden_ip_port);
             EXPECT_EQ(c.webad_height, 100);
         }},
        // A non-empty string is a true flag, "0" included.
        {R"({"hidden_ip_port":"0","disable_add_nodes":""})", 1,
         [](const CAgentConfig& c) {
             EXPECT_TRUE(c.hidden_ip_port);
             EXPECT_FALSE(c.disable_add_nodes);
         }},
        {R"({"webad_height":250})", 1, [](const CAgentConfig& c) { EXPECT_EQ(c.webad_height, 100); }},
        {R"({"webad_height":-5})", 1, [](const CAgentConfig& c) { EXPECT_EQ(c.webad_height, 0); }},
        {R"({"webad_height":"42"})", 1, [](const CAgentConfig& c) { EXPECT_EQ(c.webad_height, 42); }},
        // A number converts to empty text.
        {R"({"softname":7,"help_url":"https://help.example.org/"})", 1,
         [](const CAgentConfig& c) {
             EXPECT_TRUE(c.softname.empty());
             EXPECT_EQ(c.help_url, L"https://help.example.org/");
         }},
        {R"(["softname","Array"])", 0,
         [](const CAgentConfig& c) {
             // A top-level array is not an object, so the load returns 0 and nothing is taken from
             // it.
             EXPECT_FALSE(c.loaded);
             EXPECT_EQ(c.softname, L"Larkmoor");
         }},
        {"not json at all", 0, [](const CAgentConfig& c) { EXPECT_FALSE(c.loaded); }},
    };
    // Each case starts from a reset config, so no value carries over from the case before. In the
    // height cases, 250 reads as 100, -5 as 0 and the text "42" as 42.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ResetAgentConfig();
        WriteAgentDat(c.json);
        EXPECT_EQ(LoadAgentConfig(Folder()), c.result);
        c.check(GetAgentConfig());
    }
}

// Runs without the fixture. It checks that GetInstance returns one shared object and which links
// that object gives.
TEST(WexAuthorization, LinksFromTheDeployment) {
    CDeployment::GetInstance().LoadFile("/nonexistent/deployment.ini");
    CWexAuthorization* links = CWexAuthorization::GetInstance();
    EXPECT_EQ(links, CWexAuthorization::GetInstance());
    EXPECT_EQ(links->GetHomePageUrl(), L"https://www.example.com");
    EXPECT_EQ(links->GetLink(1),
              "https://api.example.com/interface.php?action=version&key=vkey5803&softname=Orvex");
    EXPECT_EQ(links->GetDownloadPageUrl(), L"https://partner.example.com/client/orvex.html");
    EXPECT_EQ(links->GetDonateUrl(), L"https://www.example.com/donate");
    EXPECT_EQ(links->GetDonateUrlEn(), L"https://www.example.com/en/donate-2");
    EXPECT_EQ(links->GetForumsUrl(), L"https://www.example.com/forums");
    EXPECT_EQ(links->GetLink(9),
              "https://www.example.com/login-register-page?redirect_to=https://www.example.com/");
    EXPECT_EQ(links->GetLink(11), "quarrystep");
    EXPECT_EQ(links->GetChatAccountUrl(), L"https://chat.example.com/larkmoor_group");
    EXPECT_EQ(links->GetSocialPage2Url(), L"https://social2.example.com/larkmoor");
    // Index 17 gives empty text.
    EXPECT_EQ(links->GetLink(17), "");
}

}  // namespace
