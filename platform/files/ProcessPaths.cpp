#include "platform/files/ProcessPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files/Folders.h"

namespace platform {

std::string GetExecutablePath() {
    // /proc/self/exe carries no length; grow until readlink leaves room.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string GetExecutableFolder() {
    std::string path = GetExecutablePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string GetAppDataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Root makes a missing one itself, under checked parents: checked now
    // and made later, a folder in /tmp could be another user's by then.
    if (xdg && xdg[0] == '/' && MakeRootsOwnPath(xdg)) return xdg;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/' && IsRootsOwnPath(h)) {
        home = h;
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty() || !IsRootsOwnPath(home)) return {};
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") return "/.local/share";
    return home + "/.local/share";
}

}  // namespace platform
