#include "platform/RootEnvironment.h"

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/Folders.h"

extern char** environ;

namespace platform {
namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A folder of the desktop user's, or anyone's but root's.
bool IsFolderVariable(const std::string& name) {
    return (StartsWith(name, "XDG_") && EndsWith(name, "_HOME")) || name == "XDG_RUNTIME_DIR";
}

// What only the libraries read, for whoever set it.
bool IsLibraryVariable(const std::string& name) {
    return StartsWith(name, "QT_") || StartsWith(name, "FONTCONFIG_");
}

}  // namespace

void UseRootsOwnEnvironment() {
    if (geteuid() != 0) return;
    KeepDesktopSession();
    const char* home = getenv("HOME");
    if (!home || home[0] != '/' || !IsRootsOwnPath(home)) {
        DesktopAccount root;
        if (LookupAccount(geteuid(), &root) && !root.home.empty())
            setenv("HOME", root.home.c_str(), 1);
        else
            unsetenv("HOME");
    }
    // Names first: unsetenv changes environ under the loop.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) {
        if (IsLibraryVariable(name)) {
            unsetenv(name.c_str());
        } else if (IsFolderVariable(name)) {
            const char* value = getenv(name.c_str());
            if (!value || value[0] != '/' || !MakeRootsOwnPath(value)) unsetenv(name.c_str());
        }
    }
}

}  // namespace platform
