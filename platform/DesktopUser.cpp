#include "platform/DesktopUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform {
namespace {

bool ParseUid(const char* text, uid_t* uid) {
    if (!text || !*text) return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > 0xFFFFFFFEull)  // (uid_t)-1 means "no user"
            return false;
    }
    *uid = static_cast<uid_t>(v);
    return true;
}

constexpr const char* kSessionNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                         "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
constexpr size_t kSessionCount = sizeof kSessionNames / sizeof kSessionNames[0];

// Written once before any thread starts (KeepDesktopSession), read after.
bool gSessionKept = false;
std::optional<std::string> gSession[kSessionCount];

// A session variable as kept, else as our environment has it now.
const char* SessionValue(const char* name) {
    if (!gSessionKept) return getenv(name);
    for (size_t i = 0; i < kSessionCount; ++i)
        if (std::strcmp(kSessionNames[i], name) == 0) return gSession[i] ? gSession[i]->c_str() : nullptr;
    return nullptr;
}

}  // namespace

void KeepDesktopSession() {
    for (size_t i = 0; i < kSessionCount; ++i) {
        const char* v = getenv(kSessionNames[i]);
        gSession[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    gSessionKept = true;
}

uid_t DesktopUser() {
    uid_t uid;
    if (ParseUid(getenv("SUDO_UID"), &uid)) return uid;
    if (ParseUid(getenv("PKEXEC_UID"), &uid)) return uid;
    return getuid();
}

bool LookupAccount(uid_t uid, DesktopAccount* account) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return false;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
    account->name = found->pw_name ? found->pw_name : "";
    account->home = found->pw_dir ? found->pw_dir : "";
    account->shell = found->pw_shell ? found->pw_shell : "";
    return true;
}

std::vector<std::string> DesktopSessionEnvironment(const DesktopAccount& account) {
    std::vector<std::string> env = {
        "HOME=" + account.home,
        "USER=" + account.name,
        "LOGNAME=" + account.name,
        "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    for (const char* name : kSessionNames) {
        if (const char* v = SessionValue(name)) env.push_back(std::string(name) + "=" + v);
    }
    if (!SessionValue("DBUS_SESSION_BUS_ADDRESS")) {
        std::string runtime = "/run/user/" + std::to_string(account.uid);
        struct stat st {};
        if (stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
            if (!SessionValue("XDG_RUNTIME_DIR")) env.push_back("XDG_RUNTIME_DIR=" + runtime);
        }
    }
    return env;
}

SpawnOptions SpawnAsAccount(const DesktopAccount& account, std::vector<std::string> environment) {
    SpawnOptions o;
    o.asUser = true;
    o.uid = account.uid;
    o.gid = account.gid;
    o.userName = account.name;
    o.environment = std::move(environment);
    return o;
}

}  // namespace platform
