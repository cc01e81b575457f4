#include "platform/RootEnvironment.h"

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/Folders.h"

extern char** environ;

namespace platform {
namespace {

// sudo's secure path on Debian: root's own programs, never a user's.
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Names root takes from whoever started it: the display it draws on, the
// language it speaks, and the program's own variables.
bool IsKeptAsGiven(const std::string& name) {
    for (const char* kept : {"DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "TERM", "PKEXEC_UID"})
        if (name == kept) return true;
    return StartsWith(name, "LC_") || StartsWith(name, "SUDO_") || StartsWith(name, "LARKMOOR_");
}

// Folders root's libraries write to; kept only when they already are
// root's, as the tests give every run of the program.
bool IsFolderVariable(const std::string& name) {
    for (const char* folder :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        if (name == folder) return true;
    return false;
}

bool IsRootsOwnFolder(const std::string& value) {
    return !value.empty() && value[0] == '/' && IsRootsOwnPath(value);
}

}  // namespace

void UseRootsOwnEnvironment() {
    if (geteuid() != 0) return;
    KeepDesktopSession();
    const char* given = getenv("HOME");
    std::string home = given && IsRootsOwnFolder(given) ? given : "";
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (IsKeptAsGiven(name) || (IsFolderVariable(name) && IsRootsOwnFolder(value)))
            kept.emplace_back(std::move(name), std::move(value));
    }
    DesktopAccount root;
    bool known = LookupAccount(geteuid(), &root);
    if (home.empty() && known) home = root.home;
    clearenv();
    // A name given twice keeps its first value, the one getenv saw.
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 0);
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    if (known) {
        setenv("USER", root.name.c_str(), 1);
        setenv("LOGNAME", root.name.c_str(), 1);
        setenv("SHELL", root.shell.empty() ? "/bin/sh" : root.shell.c_str(), 1);
    }
    setenv("PATH", kRootPath, 1);
}

}  // namespace platform
