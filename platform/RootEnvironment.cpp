#include "platform/RootEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <set>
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

// Names root takes from whoever started it: the display it draws on and
// the program's own variables.
bool IsKeptAsGiven(const std::string& name) {
    for (const char* kept : {"DISPLAY", "PKEXEC_UID"})
        if (name == kept) return true;
    return StartsWith(name, "SUDO_") || StartsWith(name, "LARKMOOR_");
}

// The language and terminal: names, never paths. gettext takes a LANGUAGE
// item with "../" as a folder beneath the catalogues (for any process that
// is not setuid), and the catalogue it finds gives root its formats; a
// locale or terminal name with '/' is a file as well. The rule is sudo's
// and pkexec's: no '/', no '%', no "..".
bool IsLanguageVariable(const std::string& name) {
    return name == "LANG" || name == "LANGUAGE" || name == "TERM" || StartsWith(name, "LC_");
}

bool IsPlainName(const std::string& value) {
    return value.find_first_of("/%") == std::string::npos && value.find("..") == std::string::npos;
}

// LANGUAGE is a ':' list; one bad item drops the whole variable: a list
// that holds a path is no language choice to honour in part.
bool IsPlainLanguageValue(const std::string& name, const std::string& value) {
    if (name != "LANGUAGE") return IsPlainName(value);
    for (size_t start = 0;;) {
        size_t end = value.find(':', start);
        if (!IsPlainName(value.substr(start, end - start))) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// libxcb opens XAUTHORITY before the first window, with the stop signals
// blocked: a FIFO or a device there would hold root's start for as long as
// its owner likes. Only a regular file is kept, learnt by stat, which opens
// nothing (a large file only slows the start).
bool IsRegularFile(const std::string& value) {
    struct stat st {};
    return stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    // A name given twice is judged by its first value, the one getenv saw:
    // a later value of it is never looked at, whatever its class.
    std::set<std::string> seen;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!seen.insert(name).second) continue;
        bool keep = IsKeptAsGiven(name) || (IsFolderVariable(name) && IsRootsOwnFolder(value)) ||
                    (IsLanguageVariable(name) && IsPlainLanguageValue(name, value));
        if (name == "XAUTHORITY") {
            keep = IsRegularFile(value);
            if (!keep) std::fprintf(stderr, "XAUTHORITY %s ignored: not a regular file\n", value.c_str());
        }
        if (keep) kept.emplace_back(std::move(name), std::move(value));
    }
    DesktopAccount root;
    bool known = LookupAccount(geteuid(), &root);
    if (home.empty() && known) home = root.home;
    clearenv();
    for (const auto& [name, value] : kept) setenv(name.c_str(), value.c_str(), 1);
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    if (known) {
        setenv("USER", root.name.c_str(), 1);
        setenv("LOGNAME", root.name.c_str(), 1);
        setenv("SHELL", root.shell.empty() ? "/bin/sh" : root.shell.c_str(), 1);
    }
    setenv("PATH", kRootPath, 1);
}

}  // namespace platform
