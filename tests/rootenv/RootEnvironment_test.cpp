#include "platform/desktop/RootEnvironment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "platform/desktop/DesktopUser.h"
#include "platform/files/ProcessPaths.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"
#include "tests/support/HiddenFolder.h"

extern char** environ;

using namespace platform;

namespace {

enum class Start { kRootsOwn, kSudo, kPkexec };

// This process's login uid, as a log-in service sets it before the
// session's first program (the kernel lets a process holding
// CAP_AUDIT_CONTROL set its own while nothing made it immutable).
bool SetLoginUid(uid_t uid) {
    std::ofstream("/proc/self/loginuid") << uid;
    std::ifstream now("/proc/self/loginuid");
    uid_t got = 0;
    return bool(now >> got) && got == uid;
}

// In a forked child: the start this run stands for, whoever runs the tests.
// A start by another user (here `user`) gets a mount namespace of its own
// where /run, /var/lib and /root are throw-away (the build and sources stay
// reachable wherever the tree lives): root's folders are then
// root's real ones, and the log-in it runs in is that user's, which
// confirms sudo's or pkexec's word. XAUTHORITY is left to the test.
bool StandFor(Start start, uid_t user = 65534) {
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID", "XAUTHORITY"})
        unsetenv(name);
    if (start == Start::kRootsOwn) return true;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !HideFolder("/run", "mode=0755") || !HideFolder("/var/lib", "mode=0755") ||
        !HideFolder("/root", "mode=0700") || !SetLoginUid(user))
        return false;
    setenv(start == Start::kSudo ? "SUDO_UID" : "PKEXEC_UID", std::to_string(user).c_str(), 1);
    return true;
}

// Unsets every LARKMOOR_* of this process's environment.
void DropProgramVariables() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LARKMOOR_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) unsetenv(name.c_str());
}

// A test's own folder or file in /tmp, removed however the test ends: a
// failed ASSERT returns before the test's own removal.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Lines the sanitiser writes on stderr while `body` runs, one per line.
std::string SaidDuring(const std::string& file, const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* log = freopen(file.c_str(), "w", stderr);
    body();
    if (log) std::fflush(log);
    std::ifstream text(file);
    return std::string(std::istreambuf_iterator<char>(text), {});
}

}  // namespace

// Started as `sudo -E larkmoor`: the user's whole environment reaches root
// (its home, configuration and runtime folders, the search paths and
// library variables that lead into its files, its session bus, its PATH,
// OpenSSL's configuration, its proxies). Afterwards root has its own home,
// account and PATH and keeps only the display (the authority file's name,
// for the start's step that copies it) and the language: no folder the user
// named, not even one of root's, and none of the program's own variables.
// Its session and accessibility buses, cursors, platform theme and input
// method are root's own, whatever the user named. Nothing is made
// in the user's folders, and the desktop user's children still get that
// user's session.
TEST(RootEnvironment, ASudoEStartKeepsNothingOfTheUsersButTheSession) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount nobody, root;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    ASSERT_TRUE(LookupAccount(0, &root));
    char dir[] = "/tmp/larkmoor-rootenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const RemovedAtEnd removed{dir};
    const std::string w = dir, user = w + "/user";
    chmod(dir, 0755);  // the user reaches its folder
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
        {"XDG_DATA_HOME", w + "/own-data", gone, gone},    // root's own, yet the user's choice
        {"XDG_CACHE_HOME", w + "/own-cache", gone, gone},  // missing, in a folder of root's: not made
        {"XDG_CONFIG_DIRS", user + "/.config:/etc/xdg", gone, user + "/.config:/etc/xdg"},
        {"XDG_DATA_DIRS", user + "/share:/usr/share", gone, user + "/share:/usr/share"},
        {"XDG_CURRENT_DESKTOP", "GNOME", gone, "GNOME"},
        {"XLOCALEDIR", user + "/locale", gone, gone},
        {"XCOMPOSEFILE", user + "/.XCompose", gone, gone},
        {"TMPDIR", user + "/tmp", gone, gone},
        // The user's session bus stays the user's children's; root's is one
        // nobody serves, and so is its accessibility bus.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + user + "/run/bus", "unix:path=/dev/null",
         "unix:path=" + user + "/run/bus"},
        {"AT_SPI_BUS_ADDRESS", "unix:path=" + user + "/run/at-spi", "unix:path=/dev/null", gone},
        // Cursors from no folder, and no question to the display's resources.
        {"XCURSOR_PATH", user + "/icons", "/dev/null", gone},
        {"XCURSOR_THEME", "../../../.." + user + "/icons/theme", "default", gone},
        {"XCURSOR_SIZE", "48", "24", gone},
        {"XCURSOR_CORE", "1", "0", gone},
        {"XCURSOR_THEME_CORE", "1", "0", gone},
        {"XCURSOR_ANIM", "0", "1", gone},
        {"XCURSOR_DITHER", "diffuse", "threshold", gone},
        {"QT_QPA_PLATFORMTHEME", "gtk3", "generic", gone},
        {"QT_IM_MODULE", "ibus", "compose", gone},
        // The display's DPI leads nowhere, nor does the user's.
        {"QT_FONT_DPI", "2000000", "96", gone},
        {"XMODIFIERS", "@im=ibus", gone, gone},
        {"GTK_IM_MODULE", "ibus", gone, gone},
        {"WAYLAND_DISPLAY", "wayland-7", gone, "wayland-7"},
        {"QT_LOGGING_CONF", user + "/.config/QtProject/qtlogging.ini", gone, gone},
        {"QT_PLUGIN_PATH", user + "/plugins", gone, gone},
        {"QT_QPA_PLATFORM", "xcb", gone, gone},
        {"FONTCONFIG_FILE", user + "/.config/fontconfig/fonts.conf", gone, gone},
        {"FONTCONFIG_PATH", user + "/.config/fontconfig", gone, gone},
        {"GTK_MODULES", "user-module", gone, gone},
        {"OPENSSL_CONF", user + "/openssl.cnf", gone, gone},
        {"http_proxy", "http://127.0.0.1:3128", gone, gone},
        {"https_proxy", "http://127.0.0.1:3128", gone, gone},
        {"LARKMOORISH", "not ours", gone, gone},
        {"AN_UNLISTED_VARIABLE", "1", gone, gone},
        {"SUDO_UID", std::to_string(nobody.uid), std::to_string(nobody.uid), gone},
        {"SUDO_USER", nobody.name, nobody.name, gone},
        {"PKEXEC_UID", std::to_string(nobody.uid), std::to_string(nobody.uid), gone},
        {"DISPLAY", ":77", ":77", ":77"},
        {"XAUTHORITY", user + "/.Xauthority", user + "/.Xauthority", user + "/.Xauthority"},  // for the copy
        {"LANG", "de_DE.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8"},
        {"LANGUAGE", "de", "de", "de"},
        {"LC_TIME", "en_GB.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8"},
        {"TERM", "xterm-256color", "xterm-256color", gone},
        {"LARKMOOR_REGISTRY_ROOT", w + "/registry", gone, gone},
        {"LARKMOOR_RUN_DIR", w + "/run", gone, gone},
    };
    // Program variables the table does not list go as well.
    const std::vector<std::string> unlisted = {"LARKMOOR_DEPLOYMENT_FILE", "LARKMOOR_TUN_OFFLOADS",
                                               "LARKMOOR_NOT_YET_NAMED"};
    ChildReport child = RunInChild([&](std::string& out) {
        if (!StandFor(Start::kSudo, nobody.uid)) return 1;
        for (const Row& row : table) setenv(row.name.c_str(), row.given.c_str(), 1);
        for (const std::string& name : unlisted) setenv(name.c_str(), (w + "/" + name).c_str(), 1);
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
        EXPECT_TRUE(name.rfind("SUDO_", 0) == 0 || name.rfind("LC_", 0) == 0)
            << "the runner's " << name << " stays";
    }
    EXPECT_EQ(values["data-before"], w + "/own-data");
    EXPECT_EQ(values["data-after"], root.home + "/.local/share");

    for (const Row& row : table)
        EXPECT_EQ(valueOf("child-" + row.name), row.child) << "the child's " << row.name;
    if (HasFailure()) std::cerr << "the child's report:\n" << out;
}

// The language and the terminal, as a user hands them to root. Their
// values are names: one with a '/', '%' or ".." (in any ':' item of
// LANGUAGE) would have gettext load a user's catalogue as root's formats,
// so root drops it. The desktop user's children get the values as the user
// gave them: they run as that user. Each row is a start of its own.
TEST(RootEnvironment, LanguageAndTerminalAreKeptOnlyWhenHarmless) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount nobody;
    ASSERT_TRUE(LookupAccount(65534, &nobody));
    char dir[] = "/tmp/larkmoor-rootenv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const RemovedAtEnd removed{dir};
    const std::string w = dir, mo = "../../../../../../../../.." + w + "/mo";
    std::filesystem::create_directories(w + "/mo/de/LC_MESSAGES");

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
    };
    for (const Row& row : table) {
        ChildReport child = RunInChild([&](std::string& out) {
            if (!StandFor(Start::kRootsOwn)) return 1;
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
    const RemovedAtEnd removed{dir};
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
    for (const char* name : {"XDG_DATA_HOME", "LANGUAGE"})
        EXPECT_EQ(values.count(name), 0u) << name << "=" << values[name];
    EXPECT_EQ(values["XAUTHORITY"], w + "/fifo");  // for the copy's step, which refuses it
    EXPECT_EQ(values["LARKMOOR_RUN_DIR"], w + "/a");
}

// Who started the program decides whose folders root takes. Each variable
// names a system folder, which is a folder of root's own: a start by root
// itself keeps them (root's choice, as the tests' runs are), a start through
// sudo or pkexec by a user takes root's home and drops the rest, every
// program variable with its line on stderr, so that no user chooses where
// root writes (a profile into /etc/skel, an autostart entry into
// /etc/xdg/autostart, a registry tree under /etc).
TEST(RootEnvironment, AStartByAnotherUserTakesNoFolderFromTheEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    DesktopAccount root;
    ASSERT_TRUE(LookupAccount(0, &root));
    const std::vector<std::pair<std::string, std::string>> given = {
        {"HOME", "/etc/skel"},
        {"XDG_CONFIG_HOME", "/etc/xdg"},
        {"XDG_DATA_HOME", "/usr/share"},
        {"XDG_CACHE_HOME", "/var/cache"},
        {"XDG_STATE_HOME", "/var/log"},
        {"XDG_RUNTIME_DIR", "/etc"},
        {"LARKMOOR_REGISTRY_ROOT", "/etc"},
        {"LARKMOOR_RUN_DIR", "/etc/xdg"},
        {"LARKMOOR_DEPLOYMENT_FILE", "/etc/hostname"},
        {"LARKMOOR_TUN_OFFLOADS", "0"},
    };
    const std::string said = "/tmp/larkmoor-rootenv-said-" + std::to_string(getpid());
    const RemovedAtEnd removedSaid{said};
    for (Start start : {Start::kRootsOwn, Start::kSudo, Start::kPkexec}) {
        const bool another = start != Start::kRootsOwn;
        const char* named = start == Start::kRootsOwn ? "root's own"
                            : start == Start::kSudo   ? "sudo"
                                                      : "pkexec";
        ChildReport child = RunInChild([&](std::string& out) {
            if (!StandFor(start)) return 1;
            // The program's variables of whoever runs the tests (ctest's,
            // a developer's) would add lines of their own.
            DropProgramVariables();
            for (const auto& [name, value] : given) setenv(name.c_str(), value.c_str(), 1);
            std::string lines = SaidDuring(said, [] { UseRootsOwnEnvironment(); });
            for (const auto& [name, value] : given)
                if (const char* now = getenv(name.c_str())) out += name + "=" + now + "\n";
            std::istringstream text(lines);
            for (std::string line; std::getline(text, line);) out += "said=" + line + "\n";
            return 0;
        });
        ASSERT_TRUE(child.exitedWithZero) << named << ": " << child.text;
        auto values = ParseReport(child.text);
        std::string wantSaid;
        for (const auto& [name, value] : given) {
            std::string want = value;
            if (another) want = name == "HOME" ? root.home : "<gone>";
            EXPECT_EQ(values.count(name) ? values[name] : "<gone>", want) << named << ": " << name;
            if (another && name.rfind("LARKMOOR_", 0) == 0)
                wantSaid += "said=" + name + " " + value +
                            " ignored: another user started the program (through sudo or pkexec)\n";
        }
        std::string gotSaid;
        std::istringstream lines(child.text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("said=", 0) == 0) gotSaid += line + "\n";
        EXPECT_EQ(gotSaid, wantSaid) << named;
    }
    unlink(said.c_str());
}

// SUDO_UID and PKEXEC_UID are anyone's to write where `su` without `-`
// (or su -m, doas with keepenv) hands a user's environment to root; they
// count only as far as the kernel confirms them. A log-in's uid, where one
// was set, must name the claimed user; without one, the nearest ancestor
// not running as root must be that user's (the shell sudo or pkexec was
// started from; after `su` the user the root shell was opened by). Any
// other claim goes with every SUDO_* and its line, and the start is root's
// own: LARKMOOR_* kept, no line for them. Each row is a start of its own,
// its parent (the stand-in for sudo, pkexec or su) a process whose real uid
// is the row's and whose effective uid is root's, as a setuid program is.
TEST(RootEnvironment, AStarterTheKernelDoesNotConfirmMakesTheStartRootsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    constexpr uid_t kUnset = uid_t(-1), kVictim = 65534, kCaller = 64311;
    struct Row {
        uid_t login, parent;           // the log-in's uid; the real uid of the stand-in (0: root's)
        std::string name, value, why;  // why: empty when the claim stands
    };
    const std::string roots = "; the start counts as root's own";
    const std::vector<Row> table = {
        {kVictim, 0, "SUDO_UID", "65534", ""},
        {kVictim, kCaller, "PKEXEC_UID", "65534", ""},
        {kCaller, 0, "SUDO_UID", "65534", "the log-in it runs in is user 64311's"},
        {kCaller, kVictim, "PKEXEC_UID", "65534", "the log-in it runs in is user 64311's"},
        {kUnset, kVictim, "SUDO_UID", "65534", ""},
        {kUnset, kVictim, "PKEXEC_UID", "65534", ""},
        {kUnset, kCaller, "SUDO_UID", "65534", "it was started from a process of user 64311's"},
        {kUnset, 0, "SUDO_UID", "65534", "no log-in and no process of a user's started it"},
        {kUnset, 0, "PKEXEC_UID", "65534", "no log-in and no process of a user's started it"},
        {kVictim, 0, "SUDO_UID", "sixty", "names no user"},
    };
    const std::string said = "/tmp/larkmoor-rootenv-starter-" + std::to_string(getpid());
    const RemovedAtEnd removedSaid{said};
    for (const Row& row : table) {
        const std::string what = row.name + "=" + row.value + " login " + std::to_string(int(row.login)) +
                                 " parent " + std::to_string(row.parent);
        ChildReport child = RunInChild([&](std::string& out) {
            // A pid namespace of its own, whose first process is the
            // stand-in: no ancestor of the test runner's counts.
            if (!StandFor(Start::kRootsOwn) || unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                !HideFolder("/run", "mode=0755"))
                return 1;
            if (!SetLoginUid(row.login)) {
                out += "skip=the login uid cannot be set here\n";
                return 0;
            }
            ChildReport standIn = RunInChild([&](std::string& standInOut) {
                // The stand-in: root's powers, the row's real uid; its child is
                // wholly root, as what sudo and pkexec run is.
                if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
                    setresuid(row.parent, 0, 0) != 0)
                    return 2;
                ChildReport started = RunInChild([&](std::string& inner) {
                    if (setresuid(0, 0, 0) != 0) return 3;
                    setenv(row.name.c_str(), row.value.c_str(), 1);
                    setenv("SUDO_USER", "nobody", 1);
                    setenv("LARKMOOR_RUN_DIR", "/run", 1);
                    std::string lines = SaidDuring(said, [] { UseRootsOwnEnvironment(); });
                    for (const char* name : {"SUDO_UID", "SUDO_USER", "PKEXEC_UID", "LARKMOOR_RUN_DIR"})
                        if (const char* now = getenv(name)) inner += std::string(name) + "=" + now + "\n";
                    std::istringstream text(lines);
                    for (std::string line; std::getline(text, line);) inner += "said=" + line + "\n";
                    return 0;
                });
                standInOut += started.text;
                return started.exitedWithZero ? 0 : 4;
            });
            out += standIn.text;
            return standIn.exitedWithZero ? 0 : 5;
        });
        unlink(said.c_str());
        ASSERT_TRUE(child.exitedWithZero) << what << ": " << child.text;
        auto values = ParseReport(child.text);
        if (values.count("skip")) GTEST_SKIP() << values["skip"];
        const std::string gone = "<gone>";
        auto valueOf = [&](const char* name) { return values.count(name) ? values[name] : gone; };
        if (row.why.empty()) {
            EXPECT_EQ(valueOf(row.name.c_str()), row.value) << what;
            EXPECT_EQ(valueOf("SUDO_USER"), "nobody") << what;
            EXPECT_EQ(valueOf("LARKMOOR_RUN_DIR"), gone) << what;
            EXPECT_EQ(valueOf("said"),
                      "LARKMOOR_RUN_DIR /run ignored: another user started the program (through "
                      "sudo or pkexec)")
                << what;
        } else {
            EXPECT_EQ(valueOf(row.name.c_str()), gone) << what;
            EXPECT_EQ(valueOf("SUDO_USER"), gone) << what;
            EXPECT_EQ(valueOf("LARKMOOR_RUN_DIR"), "/run") << what;
            EXPECT_EQ(valueOf("said"), row.name + " " + row.value + " ignored: " + row.why + roots) << what;
        }
    }
}

// Every program that runs as root takes root's environment first thing, the
// headless ones without the display. Each is started as through sudo with a
// program variable and arguments it answers at once (the tools refuse
// theirs, the programs with a window print their usage), and the variable's
// line shows the rule ran before it answered. The deployment file the
// variable names is in a folder of root's own but not there: any other line
// about it means the program looked for it before the rule dropped it (an
// object built before the entry function, say). GnuTLS, beneath the download
// library, reads its debug level as it loads, before the entry function: a
// line of its says the user's environment reached a library first. The
// engine and smart DNS load no library that reads the environment so early,
// so a library of the test's own is loaded ahead of every program and says
// whether a name of the user's reached its constructor: only the
// executable's own pre-initialisers run before it. (A sanitizer's runtime
// must be the first library loaded, so sanitizer builds leave that library
// out.)
TEST(RootEnvironment, EveryRootProgramTakesRootsOwnEnvironmentFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kLibraryAhead = false;
#else
    constexpr bool kLibraryAhead = true;
#endif
    const std::string said = "/tmp/larkmoor-rootenv-tools-" + std::to_string(getpid());
    const RemovedAtEnd removedSaid{said};
    struct Program {
        const char* name;
        std::vector<const char*> arguments;
    };
    const std::vector<Program> programs = {
        {"larkmoor-connect", {"--no-such-argument", "x"}},
        {"larkmoor-relay", {"--no-such-argument", "x"}},
        {"larkmoor-smartdns", {"--no-such-argument", "x"}},
        {"larkmoor-engine", {"--no-such-argument", "x"}},
        {"larkmoor", {"--help"}},
        {"larkmoor-stack-echo", {"--no-such-argument", "x"}},
        // The tests' programs with a window, which they run as root too.
        {"larkmoor-screenshot", {"--help"}},
        {"larkmoor-ui-gallery", {"--help"}},
    };
    for (const Program& program : programs) {
        const std::string path = std::string(LARKMOOR_BINARY_DIR) + "/bin/" + program.name;
        pid_t pid = fork();
        if (pid == 0) {
            if (!StandFor(Start::kSudo)) _exit(100);
            int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDWR);
            if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0 || dup2(null, 0) < 0) _exit(101);
            setenv("LARKMOOR_PROBE", "1", 1);
            setenv("OPENSSL_CONF", "/nonexistent/openssl.cnf", 1);
            setenv("LARKMOOR_DEPLOYMENT_FILE", "/root/no-such-deployment.ini", 1);
            setenv("GNUTLS_DEBUG_LEVEL", "2", 1);
            if (kLibraryAhead) {
                setenv("LD_PRELOAD", PREINIT_PROBE, 1);
                setenv("PREINIT_PROBE_UNLISTED", "the user's", 1);
            }
            std::vector<char*> argv = {const_cast<char*>(program.name)};
            for (const char* argument : program.arguments) argv.push_back(const_cast<char*>(argument));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(102);
        }
        int status = 0;
        ASSERT_TRUE(bounded::ChildEnded(pid, &status, std::chrono::seconds(60)))
            << bounded::RanOut(std::string(program.name) + " to end", std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 100) << program.name << ": status " << status;
        std::ifstream text(said);
        std::string lines(std::istreambuf_iterator<char>(text), {});
        EXPECT_NE(lines.find("LARKMOOR_PROBE 1 ignored: another user started the program (through sudo or "
                             "pkexec)\n"),
                  std::string::npos)
            << program.name << " said:\n"
            << lines;
        const std::string dropped =
            "LARKMOOR_DEPLOYMENT_FILE /root/no-such-deployment.ini ignored: another user started the "
            "program "
            "(through sudo or pkexec)\n";
        size_t at = lines.find(dropped);
        EXPECT_NE(at, std::string::npos) << program.name << " said:\n" << lines;
        if (at != std::string::npos) lines.erase(at, dropped.size());
        EXPECT_EQ(lines.find("LARKMOOR_DEPLOYMENT_FILE"), std::string::npos)
            << program.name << " looked for the deployment file before dropping it:\n"
            << lines;
        EXPECT_EQ(lines.find("gnutls["), std::string::npos)
            << program.name << " let a library read the user's environment before the rule:\n"
            << lines;
        EXPECT_EQ(lines.find("a library saw"), std::string::npos)
            << program.name << " runs no names-first drop before its libraries:\n"
            << lines;
    }
    unlink(said.c_str());
}
