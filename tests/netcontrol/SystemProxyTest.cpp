// The desktop proxy switch over real gsettings: GLib's keyfile settings
// backend stands in for the session bus, and the account "nobody" for the
// person at the desktop (gsettings runs with its ids).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/Deployment.h"
#include "netcontrol/ConnectionSystem.h"
#include "netcontrol/HttpProxyFront.h"
#include "platform/desktop/DesktopUser.h"
#include "platform/desktop/SystemProxy.h"
#include "platform/process/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Each test drives the proxy switch against real gsettings running as "nobody", with HOME and
// XDG_CONFIG_HOME in a temporary folder, so the keyfile lands there rather than in any real
// desktop's settings.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
        passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        // Fills the uid and gid used both to chown the home folder and to spawn gsettings under
        // that account.
        ASSERT_TRUE(platform::LookupAccount(pw->pw_uid, &options_.account));
        char tmpl[] = "/tmp/lk-proxy-XXXXXX";
        root_ = mkdtemp(tmpl);
        home_ = root_ / "home";
        fs::create_directories(home_);
        // gsettings runs with the account's ids, so it can only write its keyfile if the account
        // owns the home folder.
        ASSERT_EQ(chown(home_.c_str(), options_.account.uid, options_.account.gid), 0);
        // mkdtemp makes the folder 0700; 0711 lets the account pass through to home without being
        // able to list root.
        chmod(root_.c_str(), 0711);
        // GSETTINGS_BACKEND=keyfile is what lets gsettings work without a session bus; the no-bus
        // tests drop just this entry.
        options_.environment = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + home_.string(),
                                "GSETTINGS_BACKEND=keyfile", "PATH=/usr/bin:/bin"};
        // The switch saves the user's values here; the tests check this file's mode and that it is
        // removed after a restore.
        options_.recordPath = (root_ / "system-proxy.saved").string();
        SetSystemProxyOptions(options_);
        // The front the setting points at (no relay behind it is needed).
        ASSERT_EQ(start_privoxy(5, "127.0.0.1", 1080, 0, 0, "127.0.0.1", 0, "unset"), 0);
        // The port is read back from the running front rather than fixed, so the expected values
        // follow whatever it bound.
        port_ = std::to_string(GetHttpProxyFront().Port());
    }
    void TearDown() override {
        GetHttpProxyFront().Stop();
        // One test changes the direct-site patterns, so they are reset to the single "*.cn" before
        // the next test starts.
        CDeployment::GetInstance().Set(deployment::kDirectSitePatterns, "*.cn");
        if (!root_.empty()) fs::remove_all(root_);
    }

    // What the desktop user's setting holds, as gsettings prints it.
    std::string Get(const std::string& schema, const std::string& key) {
        platform::SpawnOptions so = platform::SpawnAsAccount(options_.account, options_.environment);
        std::string out;
        EXPECT_EQ(
            platform::RunProcess("/usr/bin/gsettings", {"gsettings", "get", schema, key}, so, &out, 10000),
            0);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    void Set(const std::string& schema, const std::string& key, const std::string& value) {
        platform::SpawnOptions so = platform::SpawnAsAccount(options_.account, options_.environment);
        ASSERT_EQ(platform::RunProcess("/usr/bin/gsettings", {"gsettings", "set", schema, key, value}, so,
                                       nullptr, 10000),
                  0);
    }
    // The six values the switch saves and restores.
    std::string All() {
        // Joins all six values into one string, so a single before/after comparison covers them
        // all.
        return Get("org.gnome.system.proxy", "mode") + " " + Get("org.gnome.system.proxy", "ignore-hosts") +
               " " + Get("org.gnome.system.proxy.http", "host") + ":" +
               Get("org.gnome.system.proxy.http", "port") + " " +
               Get("org.gnome.system.proxy.https", "host") + ":" +
               Get("org.gnome.system.proxy.https", "port");
    }

    platform::GnomeSystemProxy::Options options_;
    fs::path root_, home_;
    std::string port_;
};

TEST_F(SystemProxyTest, BothFlagsSwitchToTheFrontAndRestoreTheUsersValues) {
    Set("org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']");
    Set("org.gnome.system.proxy.http", "host", "proxy.example");
    Set("org.gnome.system.proxy.http", "port", "3128");
    const std::string before = All();
    const std::string listed = "'localhost', 'intranet.example'";
    struct Case {
        int flag;
        std::string ignoreHosts;
    };
    // Flag 0 leaves the user's ignore-hosts list as it was; flag 1 appends the direct-site
    // patterns, "*.cn" by default.
    for (const Case& c : {Case{0, "[" + listed + "]"}, Case{1, "[" + listed + ", '*.cn']"}}) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(ChangeSystemProxy(c.flag), 1);
        EXPECT_EQ(All(), "'manual' " + c.ignoreHosts + " '127.0.0.1':" + port_ + " '127.0.0.1':" + port_);
        struct stat st {};
        ASSERT_EQ(stat(options_.recordPath.c_str(), &st), 0);
        // Only the owner may read or write the saved record.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(RemoveSystemProxy(), 1);
        EXPECT_EQ(All(), before);
        EXPECT_FALSE(fs::exists(options_.recordPath));
    }

    // A second change before a restore keeps the user's values, not ours;
    // several patterns go in, none twice.
    CDeployment::GetInstance().Set(deployment::kDirectSitePatterns, "*.cn, localhost,*.example.cn");
    EXPECT_EQ(ChangeSystemProxy(0), 1);
    EXPECT_EQ(ChangeSystemProxy(1), 1);
    // Two changes, yet "localhost" is not added again and "*.cn" appears once; the second change
    // saved the user's values, not the first change's.
    EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), "[" + listed + ", '*.cn', '*.example.cn']");
    EXPECT_EQ(RemoveSystemProxy(), 1);
    EXPECT_EQ(All(), before);
}

TEST_F(SystemProxyTest, AValueTheUserChangedSinceIsKept) {
    ASSERT_EQ(ChangeSystemProxy(1), 1);
    Set("org.gnome.system.proxy.https", "port", "8443");
    EXPECT_EQ(RemoveSystemProxy(), 1);
    // The port the user set after the switch wins. The other values return to gsettings' defaults,
    // since nothing set them in this fresh home.
    EXPECT_EQ(Get("org.gnome.system.proxy.https", "port"), "8443");
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(Get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "''");
}

TEST_F(SystemProxyTest, WithoutASessionBusNothingChanges) {
    platform::GnomeSystemProxy::Options noBus = options_;
    // Without the keyfile backend gsettings cannot reach the settings: the change fails, no record
    // is written, and the home folder stays empty.
    noBus.environment = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    SetSystemProxyOptions(noBus);
    EXPECT_EQ(ChangeSystemProxy(1), 0);
    EXPECT_FALSE(fs::exists(options_.recordPath));
    // With no record there is nothing to restore, so the removal counts as done.
    EXPECT_EQ(RemoveSystemProxy(), 1);  // nothing to restore
    EXPECT_TRUE(fs::is_empty(home_));

    // A record left while the session cannot be reached waits for it.
    SetSystemProxyOptions(options_);
    ASSERT_EQ(ChangeSystemProxy(0), 1);
    SetSystemProxyOptions(noBus);
    // The record exists but cannot be applied, so removal answers 0 and keeps it for a later try.
    EXPECT_EQ(RemoveSystemProxy(), 0);
    EXPECT_TRUE(fs::exists(options_.recordPath));
    SetSystemProxyOptions(options_);
    EXPECT_EQ(RemoveSystemProxy(), 1);
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
}

// The connection's give-back counts the system proxy by the removal's
// answer: a record left while the desktop session cannot be reached stays,
// and goes once the session answers.
TEST_F(SystemProxyTest, TheConnectionsRemovalAnswersWhetherTheSettingWentBack) {
    platform::GnomeSystemProxy::Options noBus = options_;
    noBus.environment = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    CConnectionSystem system;
    ASSERT_EQ(ChangeSystemProxy(0), 1);
    SetSystemProxyOptions(noBus);
    // The connection maps the removal's 0 to kStays and its 1 to kGone.
    EXPECT_EQ(system.RemoveSystemProxy(), GiveBackAnswer::kStays);
    EXPECT_TRUE(fs::exists(options_.recordPath));
    SetSystemProxyOptions(options_);
    EXPECT_EQ(system.RemoveSystemProxy(), GiveBackAnswer::kGone);
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
