#include "platform/RootEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/DesktopUser.h"
#include "platform/ProcessPaths.h"
#include "tests/support/ChildReport.h"

using namespace platform;

// Started as `sudo -E larkmoor`: the user's home, configuration (with Qt's
// logging rules and a fonts.conf), runtime folder and library variables
// reach root. Afterwards root has its own home and none of the user's
// folders or library variables; the folders of root's own (as the tests
// give every run) and the program's other variables stay, the program's
// data folder is the one it had before, and the desktop user's children
// still get that user's runtime folder.
TEST(RootEnvironment, ASudoEStartKeepsNothingOfTheUsersButTheSession) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount nobody, root;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    ASSERT_TRUE(LookupAccount(0, &root));
    char dir[] = "/tmp/larkmoor-rootenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string w = dir, user = w + "/user";
    for (const char* sub : {"", "/home", "/.config/QtProject", "/.config/fontconfig", "/run", "/plugins"})
        std::filesystem::create_directories(user + sub);
    std::ofstream(user + "/.config/QtProject/qtlogging.ini") << "[Rules]\n*.debug=true\n";
    std::ofstream(user + "/.config/fontconfig/fonts.conf") << "<fontconfig/>\n";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user))
        ASSERT_EQ(chown(entry.path().c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chown(user.c_str(), nobody.uid, nobody.gid), 0);
    chmod((user + "/run").c_str(), 0700);
    std::filesystem::create_directories(w + "/own-data");

    const std::map<std::string, std::string> given = {
        {"HOME", user + "/home"},
        {"XDG_CONFIG_HOME", user + "/.config"},
        {"XDG_STATE_HOME", user + "/.local/state"},  // missing, in the user's folder
        {"XDG_RUNTIME_DIR", user + "/run"},
        {"XDG_DATA_HOME", w + "/own-data"},
        {"XDG_CACHE_HOME", w + "/own-cache"},  // missing, in a folder of root's
        {"QT_LOGGING_CONF", user + "/.config/QtProject/qtlogging.ini"},
        {"QT_PLUGIN_PATH", user + "/plugins"},
        {"QT_QPA_PLATFORM", "xcb"},
        {"FONTCONFIG_FILE", user + "/.config/fontconfig/fonts.conf"},
        {"FONTCONFIG_PATH", user + "/.config/fontconfig"},
        {"SUDO_UID", std::to_string(nobody.uid)},
        {"DISPLAY", ":77"},
        {"XAUTHORITY", user + "/.Xauthority"},
        {"LARKMOOR_REGISTRY_ROOT", w + "/registry"},
        {"LARKMOOR_RUN_DIR", w + "/run"},
    };
    ChildReport child = RunInChild([&](std::string& out) {
        for (const auto& [name, value] : given) setenv(name.c_str(), value.c_str(), 1);
        out += "data-before=" + GetAppDataFolder() + "\n";
        UseRootsOwnEnvironment();
        out += "data-after=" + GetAppDataFolder() + "\n";
        for (const auto& [name, value] : given) {
            const char* now = getenv(name.c_str());
            out += now ? name + "=" + now + "\n" : name + "\n";
        }
        for (const std::string& entry : DesktopSessionEnvironment(nobody)) out += "child-" + entry + "\n";
        return 0;
    });
    const std::string& out = child.text;
    ASSERT_TRUE(child.exitedWithZero) << out;
    auto values = ParseReport(out);
    std::filesystem::remove_all(w);

    EXPECT_EQ(values["HOME"], root.home) << out;
    for (const char* gone : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "QT_LOGGING_CONF",
                             "QT_PLUGIN_PATH", "QT_QPA_PLATFORM", "FONTCONFIG_FILE", "FONTCONFIG_PATH"})
        EXPECT_EQ(values[gone], "<unset>") << gone << "\n" << out;
    for (const char* kept : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "SUDO_UID", "DISPLAY", "XAUTHORITY",
                             "LARKMOOR_REGISTRY_ROOT", "LARKMOOR_RUN_DIR"})
        EXPECT_EQ(values[kept], given.at(kept)) << kept << "\n" << out;
    EXPECT_EQ(values["data-before"], w + "/own-data");
    EXPECT_EQ(values["data-after"], values["data-before"]);
    EXPECT_EQ(values["child-HOME"], nobody.home);
    EXPECT_EQ(values["child-XDG_RUNTIME_DIR"], user + "/run") << out;
    EXPECT_EQ(values["child-DISPLAY"], ":77");
}
