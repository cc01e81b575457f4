#include "platform/RootEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/ProcessPaths.h"
#include "tests/support/ChildReport.h"

extern char** environ;

using namespace platform;

// Started as `sudo -E larkmoor`: the user's whole environment reaches root
// (its home, configuration and runtime folders, the search paths and
// library variables that lead into its files, its session bus, its PATH).
// Afterwards root has its own home, account and PATH and keeps only the
// display, the language, the program's own variables and the folders of
// root's own (as the tests give every run) that already exist; a missing
// one is not made. The program's data folder is the one it had before, and
// the desktop user's children still get that user's session.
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
    std::ofstream(user + "/.Xauthority") << "cookie";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(user))
        ASSERT_EQ(chown(entry.path().c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chown(user.c_str(), nobody.uid, nobody.gid), 0);
    chmod((user + "/run").c_str(), 0700);
    std::filesystem::create_directories(w + "/own-data");

    // Each variable as sudo -E hands it over, what root has of it
    // afterwards and what the desktop user's children get.
    const std::string kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string gone = "<gone>";
    struct Row {
        std::string name, given, root, child;
    };
    const std::vector<Row> table = {
        {"HOME", user + "/home", root.home, nobody.home},
        {"USER", nobody.name, root.name, nobody.name},
        {"LOGNAME", nobody.name, root.name, nobody.name},
        {"SHELL", user + "/bin/shell", root.shell, nobody.shell},
        {"PATH", user + "/bin:/usr/bin:/bin", kRootPath, "/usr/local/bin:/usr/bin:/bin"},
        {"XDG_CONFIG_HOME", user + "/.config", gone, gone},
        {"XDG_STATE_HOME", user + "/.local/state", gone, gone},  // missing, in the user's folder
        {"XDG_RUNTIME_DIR", user + "/run", gone, user + "/run"},
        {"XDG_DATA_HOME", w + "/own-data", w + "/own-data", gone},  // root's own
        {"XDG_CACHE_HOME", w + "/own-cache", gone, gone},  // missing, in a folder of root's: not made
        {"XDG_CONFIG_DIRS", user + "/.config:/etc/xdg", gone, user + "/.config:/etc/xdg"},
        {"XDG_DATA_DIRS", user + "/share:/usr/share", gone, user + "/share:/usr/share"},
        {"XDG_CURRENT_DESKTOP", "GNOME", gone, "GNOME"},
        {"XLOCALEDIR", user + "/locale", gone, gone},
        {"XCURSOR_PATH", user + "/icons", gone, gone},
        {"XCOMPOSEFILE", user + "/.XCompose", gone, gone},
        {"TMPDIR", user + "/tmp", gone, gone},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + user + "/run/bus", gone,
         "unix:path=" + user + "/run/bus"},
        {"WAYLAND_DISPLAY", "wayland-7", gone, "wayland-7"},
        {"QT_LOGGING_CONF", user + "/.config/QtProject/qtlogging.ini", gone, gone},
        {"QT_PLUGIN_PATH", user + "/plugins", gone, gone},
        {"QT_QPA_PLATFORM", "xcb", gone, gone},
        {"FONTCONFIG_FILE", user + "/.config/fontconfig/fonts.conf", gone, gone},
        {"FONTCONFIG_PATH", user + "/.config/fontconfig", gone, gone},
        {"GTK_MODULES", "user-module", gone, gone},
        {"LARKMOORISH", "not ours", gone, gone},
        {"AN_UNLISTED_VARIABLE", "1", gone, gone},
        {"SUDO_UID", std::to_string(nobody.uid), std::to_string(nobody.uid), gone},
        {"SUDO_USER", nobody.name, nobody.name, gone},
        {"PKEXEC_UID", std::to_string(nobody.uid), std::to_string(nobody.uid), gone},
        {"DISPLAY", ":77", ":77", ":77"},
        {"XAUTHORITY", user + "/.Xauthority", user + "/.Xauthority", user + "/.Xauthority"},  // a file
        {"LANG", "de_DE.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8"},
        {"LANGUAGE", "de", "de", "de"},
        {"LC_TIME", "en_GB.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8"},
        {"TERM", "xterm-256color", "xterm-256color", gone},
        {"LARKMOOR_REGISTRY_ROOT", w + "/registry", w + "/registry", gone},
        {"LARKMOOR_RUN_DIR", w + "/run", w + "/run", gone},
    };
    ChildReport child = RunInChild([&](std::string& out) {
        for (const Row& row : table) setenv(row.name.c_str(), row.given.c_str(), 1);
        out += "data-before=" + GetAppDataFolder() + "\n";
        UseRootsOwnEnvironment();
        out += "data-after=" + GetAppDataFolder() + "\n";
        // Every name root has now, not only the table's: whatever the test
        // runner had goes as well.
        for (char** e = environ; e && *e; ++e) out += std::string("root-") + *e + "\n";
        for (const std::string& entry : DesktopSessionEnvironment(nobody)) out += "child-" + entry + "\n";
        return 0;
    });
    const std::string& out = child.text;
    ASSERT_TRUE(child.exitedWithZero) << out;
    auto values = ParseReport(out);
    EXPECT_FALSE(std::filesystem::exists(w + "/own-cache")) << "the sanitiser made a folder";
    EXPECT_FALSE(std::filesystem::exists(user + "/.local/state")) << "the sanitiser made a folder";
    std::filesystem::remove_all(w);

    auto valueOf = [&](const std::string& key) {
        auto it = values.find(key);
        return it == values.end() ? gone : it->second;
    };
    std::set<std::string> names;
    for (const Row& row : table) {
        names.insert(row.name);
        EXPECT_EQ(valueOf("root-" + row.name), row.root) << row.name;
    }
    for (const auto& [key, value] : values) {
        if (key.rfind("root-", 0) != 0 || names.count(key.substr(5))) continue;
        const std::string name = key.substr(5);
        EXPECT_TRUE(name.rfind("LARKMOOR_", 0) == 0 || name.rfind("SUDO_", 0) == 0 ||
                    name.rfind("LC_", 0) == 0)
            << "the runner's " << name << " stays";
    }
    EXPECT_EQ(values["data-before"], w + "/own-data");
    EXPECT_EQ(values["data-after"], values["data-before"]);

    for (const Row& row : table)
        EXPECT_EQ(valueOf("child-" + row.name), row.child) << "the child's " << row.name;
    if (HasFailure()) std::cerr << "the child's report:\n" << out;
}

// The language, the terminal and the X authority file, as a user hands them
// to root. Language and terminal values are names: one with a '/', '%' or
// ".." (in any ':' item of LANGUAGE) would have gettext load a user's
// catalogue as root's formats, so root drops it. XAUTHORITY stays only as a
// regular file: root's libxcb opens it before the first window, and a FIFO
// there held the start. The desktop user's children get the values as the
// user gave them: they run as that user. Each row is a start of its own.
TEST(RootEnvironment, LanguageTerminalAndAuthorityAreKeptOnlyWhenHarmless) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount nobody;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    char dir[] = "/tmp/larkmoor-rootenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string w = dir, mo = "../../../../../../../../.." + w + "/mo";
    std::filesystem::create_directories(w + "/mo/de/LC_MESSAGES");
    std::ofstream(w + "/.Xauthority") << "cookie";
    ASSERT_EQ(mkfifo((w + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(w + "/fifo", w + "/to-fifo");

    const std::string gone = "<gone>";
    struct Row {
        std::string name, given, root, child;
    };
    const std::vector<Row> table = {
        {"LANGUAGE", "de:fr_FR:en", "de:fr_FR:en", "de:fr_FR:en"},
        {"LANGUAGE", mo, gone, mo},
        {"LANGUAGE", "de:" + mo, gone, "de:" + mo},
        {"LANGUAGE", "de:x%n:fr", gone, "de:x%n:fr"},
        {"LANGUAGE", "de:..:fr", gone, "de:..:fr"},
        {"LANG", "de_DE.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8"},
        {"LANG", w + "/mo", gone, w + "/mo"},
        {"LANG", "de_DE%s", gone, "de_DE%s"},
        {"LANG", "de_DE..UTF-8", gone, "de_DE..UTF-8"},
        {"LC_MESSAGES", "../mo/de", gone, "../mo/de"},
        {"LC_ALL", "%p%p", gone, "%p%p"},
        {"LC_TIME", "..", gone, ".."},
        {"LC_NUMERIC", "C.UTF-8", "C.UTF-8", "C.UTF-8"},
        {"TERM", "xterm-256color", "xterm-256color", gone},
        {"TERM", w + "/terminfo/x", gone, gone},
        {"XAUTHORITY", w + "/.Xauthority", w + "/.Xauthority", w + "/.Xauthority"},
        {"XAUTHORITY", w + "/fifo", gone, w + "/fifo"},
        {"XAUTHORITY", w + "/to-fifo", gone, w + "/to-fifo"},
        {"XAUTHORITY", w, gone, w},
        {"XAUTHORITY", "/dev/zero", gone, "/dev/zero"},
        {"XAUTHORITY", w + "/missing", gone, w + "/missing"},
    };
    for (const Row& row : table) {
        ChildReport child = RunInChild([&](std::string& out) {
            setenv(row.name.c_str(), row.given.c_str(), 1);
            const std::string said = w + "/stderr";
            FILE* log = freopen(said.c_str(), "w", stderr);
            UseRootsOwnEnvironment();
            if (log) fflush(log);
            std::ifstream text(said);
            std::string line;
            if (std::getline(text, line)) out += "said=" + line + "\n";
            if (const char* value = getenv(row.name.c_str())) out += "root=" + std::string(value) + "\n";
            for (const std::string& entry : DesktopSessionEnvironment(nobody))
                if (entry.rfind(row.name + "=", 0) == 0)
                    out += "child=" + entry.substr(row.name.size() + 1) + "\n";
            return 0;
        });
        ASSERT_TRUE(child.exitedWithZero) << row.name << "=" << row.given << ": " << child.text;
        auto values = ParseReport(child.text);
        EXPECT_EQ(values.count("root") ? values["root"] : gone, row.root) << row.name << "=" << row.given;
        EXPECT_EQ(values.count("child") ? values["child"] : gone, row.child)
            << "the child's " << row.name << "=" << row.given;
        // A dropped XAUTHORITY is told: the window that does not come up
        // then has its reason in the log.
        if (row.name == "XAUTHORITY" && row.root == gone)
            EXPECT_EQ(values["said"], "XAUTHORITY " + row.given + " ignored: not a regular file");
        else
            EXPECT_EQ(values.count("said"), 0u) << row.name << "=" << row.given << ": " << values["said"];
    }
    std::filesystem::remove_all(w);
}

// A name may stand twice in the environment a start hands over. getenv, and
// so every library, sees its first value; that one alone decides, for each
// kind of variable: a later value of the name, harmless or not, is never
// taken in its place.
TEST(RootEnvironment, ANameGivenTwiceIsJudgedByItsFirstValue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char dir[] = "/tmp/larkmoor-rootenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string w = dir;
    std::filesystem::create_directories(w + "/own-data");
    std::ofstream(w + "/.Xauthority") << "cookie";
    ASSERT_EQ(mkfifo((w + "/fifo").c_str(), 0600), 0);
    // Each name twice: the first value is refused, the second would pass.
    std::vector<std::string> entries = {
        "XDG_DATA_HOME=/tmp",
        "XDG_DATA_HOME=" + w + "/own-data",
        "LANGUAGE=../" + w,
        "LANGUAGE=de",
        "XAUTHORITY=" + w + "/fifo",
        "XAUTHORITY=" + w + "/.Xauthority",
        "LARKMOOR_RUN_DIR=" + w + "/a",
        "LARKMOOR_RUN_DIR=" + w + "/b",
    };
    ChildReport child = RunInChild([&](std::string& out) {
        std::vector<char*> handed;
        for (std::string& entry : entries) handed.push_back(entry.data());
        handed.push_back(nullptr);
        environ = handed.data();
        UseRootsOwnEnvironment();
        for (char** e = environ; e && *e; ++e) out += std::string(*e) + "\n";
        return 0;
    });
    std::filesystem::remove_all(w);
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    auto values = ParseReport(child.text);
    for (const char* name : {"XDG_DATA_HOME", "LANGUAGE", "XAUTHORITY"})
        EXPECT_EQ(values.count(name), 0u) << name << "=" << values[name];
    EXPECT_EQ(values["LARKMOOR_RUN_DIR"], w + "/a");
}
