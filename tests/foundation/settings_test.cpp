/*
 * Tests CSettings against a config file inside a per-test folder made by ScopedAppFolder. The
 * fixture's Store and Load seed and read that file directly. The tests check values on a missing
 * file versus missing keys, the text and mode Save writes, the round trip through Load, and where
 * CreateDataFolders puts its folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "tests/support/ScopedAppFolder.h"

namespace {

// Members initialise in declaration order, so app_ must stay above dir_ and file_, which read its
// path.
class SettingsTest : public ::testing::Test {
protected:
    ScopedAppFolder app_{"settings"};
    const std::string dir_ = app_.path();
    const std::string file_ = app_.ConfigIni();
    void Store(const std::string& text) { std::ofstream(file_) << text; }
    std::string Load() {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(SettingsTest, DefaultsDifferFromFallbacks) {
    CSettings s;
    // A non-default value first proves Load resets fields even when no file exists.
    s.bGlobalMode = 5;
    s.Load();  // no file
    EXPECT_EQ(s.bGlobalMode, 0);
    EXPECT_EQ(s.defaultportindex, -1);
    EXPECT_EQ(s.network.local_connection_shortest_r_ifindex, -1);
    EXPECT_EQ(s.testurl, CSettings::DefaultTestUrl());
    EXPECT_EQ(s.strUserExtendPacFile, Utf8ToWideString(dir_) + L"/config/userpac.txt");

    // An empty testurl and a different pac path still load as the defaults, and keys absent from
    // an existing file take values unlike the no-file ones.
    Store("[Basic]\ntesturl=\nstrUserExtendPacFile=/elsewhere\n");
    s.Load();
    EXPECT_EQ(s.bGlobalMode, 1);
    EXPECT_EQ(s.defaultportindex, 0);
    EXPECT_EQ(s.network.local_connection_shortest_r_ifindex, 0);
    EXPECT_EQ(s.AutomaticHideWindow, 1);
    EXPECT_EQ(s.DelayedConnect, 10);
    EXPECT_EQ(s.testurl, CSettings::DefaultTestUrl());
    EXPECT_EQ(s.strUserExtendPacFile, Utf8ToWideString(dir_) + L"/config/userpac.txt");
}

TEST_F(SettingsTest, SaveAndLoadRoundTrip) {
    CSettings s;
    s.SetAccount(1, L"us\u00e9r@example.org", L"pa ss");
    s.network.tap_connection_index = -1;
    s.network.local_connection_name = L"eth0";
    s.LastUsedNodeId = -1;
    s.DelayedConnect = 42;
    s.Save();

    std::string text = Load();
    // The section name is written in lower case, and the account name is stored encoded, not as
    // plain text.
    EXPECT_NE(text.find("[basic]\nstartup=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nusername=dXPDqXJAZXhhbXBsZS5vcmc=\n"), std::string::npos) << text;
    // A -1 index is written as its unsigned 32-bit form and loads back as -1, while LastUsedNodeId
    // is written signed.
    EXPECT_NE(text.find("\ntap_connection_index=4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("\nLastUsedNodeId=-1\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CSettings r;
    r.Load();
    EXPECT_EQ(r.username, L"us\u00e9r@example.org");
    EXPECT_EQ(r.password, L"pa ss");
    EXPECT_EQ(r.rememberuser, 1);
    EXPECT_EQ(r.network.tap_connection_index, -1);
    EXPECT_EQ(r.network.local_connection_name, L"eth0");
    EXPECT_EQ(r.LastUsedNodeId, -1);
    EXPECT_EQ(r.DelayedConnect, 42);

    // An empty password is not written: the file keeps the previous one.
    r.password.clear();
    r.SetFirstRun(0);
    CSettings again;
    again.Load();
    EXPECT_EQ(again.password, L"pa ss");
    EXPECT_EQ(again.IsFirstRun(), 0);
}

TEST_F(SettingsTest, DataFoldersGoBelowTheProgramFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Running from / shows the folders do not depend on the working directory.
    ASSERT_EQ(chdir("/"), 0);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    CreateDataFolders();
    ASSERT_EQ(chdir(cwd), 0);
    struct stat st;
    for (const char* sub : {"/log", "/config", "/temp", "/update", "/data/MirelockData/log"})
        EXPECT_EQ(stat((dir_ + sub).c_str(), &st), 0) << sub;
    ASSERT_EQ(stat((dir_ + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
