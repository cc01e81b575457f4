/*
 * Finds the desktop user from SUDO_UID or PKEXEC_UID, else the real uid, and looks up that
 * account. It then builds the environment and spawn options for running a child as that user.
 * KeepDesktopSession snapshots the session variables once before threads start;
 * DesktopSessionEnvironment uses that snapshot when one was taken, else reads environ at call
 * time.
 */
#include "platform/DesktopUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// Accepts decimal digits only: no sign or spaces, and null or empty text fails. The limit is
// checked after each digit, so v cannot overflow. "1000" gives 1000, while "4294967295" is
// refused.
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

// The session variables of our environment now, as "NAME=value".
std::vector<std::string> SessionEntries() {
    std::vector<std::string> entries;
    // Entries without '=' are skipped.
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos && IsSessionVariable(entry.substr(0, eq))) entries.push_back(entry);
    }
    return entries;
}

bool Has(const std::vector<std::string>& entries, const std::string& name) {
    // Comparing against "NAME=" keeps "LANG" from matching "LANGUAGE=en".
    for (const std::string& entry : entries)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

// Written once before any thread starts (KeepDesktopSession), read after.
bool gSessionKept = false;
std::vector<std::string> gSession;

}  // namespace

// What the desktop user's children need of the session they run in: its
// display, bus and runtime folder, the desktop it is (xdg-open picks its
// opener by it), where its applications, their settings and gsettings'
// schemas are found, and its language.
bool IsSessionVariable(std::string_view name) {
    for (const char* session : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                "DESKTOP_SESSION", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "LANG", "LANGUAGE"})
        if (name == session) return true;
    // Every LC_ variable counts, for example LC_TIME.
    return name.rfind("LC_", 0) == 0;
}

void KeepDesktopSession() {
    gSession = SessionEntries();
    gSessionKept = true;
}

Starter StarterIn(const char* const* env) {
    const char* sudo = nullptr;
    const char* pkexec = nullptr;
    for (const char* const* e = env; e && *e; ++e) {
        // Only the first occurrence of each variable is taken.
        if (!sudo && std::strncmp(*e, "SUDO_UID=", 9) == 0) sudo = *e + 9;
        if (!pkexec && std::strncmp(*e, "PKEXEC_UID=", 11) == 0) pkexec = *e + 11;
    }
    Starter starter;
    // byAnotherUser is set even when the value does not parse, and userKnown then stays false.
    // SUDO_UID is tried first; if it does not parse, PKEXEC_UID is tried.
    starter.byAnotherUser = sudo || pkexec;
    starter.userKnown = ParseUid(sudo, &starter.user) || ParseUid(pkexec, &starter.user);
    return starter;
}

uid_t DesktopUser() {
    Starter starter = StarterIn(environ);
    // environ is read on every call. Root started by sudo from uid 1000 gets 1000; with neither
    // variable set, getuid() is used.
    return starter.userKnown ? starter.user : getuid();
}

bool LookupAccount(uid_t uid, DesktopAccount* account) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no size (-1), 16384 bytes are used.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // The buffer doubles on ERANGE until it reaches 1 MiB. Any other error, or no entry at all,
    // leaves found null and the lookup fails.
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return false;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
    // Null passwd strings become empty.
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
    // The kept snapshot wins, so variables changed after KeepDesktopSession do not reach the
    // child.
    std::vector<std::string> session = gSessionKept ? gSession : SessionEntries();
    env.insert(env.end(), session.begin(), session.end());
    // A bus address is added only when the session has none and /run/user/<uid>/bus is a socket.
    // XDG_RUNTIME_DIR is added only together with that address.
    if (!Has(session, "DBUS_SESSION_BUS_ADDRESS")) {
        std::string runtime = "/run/user/" + std::to_string(account.uid);
        struct stat st {};
        if (stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
            if (!Has(session, "XDG_RUNTIME_DIR")) env.push_back("XDG_RUNTIME_DIR=" + runtime);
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
    // The environment is taken by value and moved in, so the caller's vector is not shared with
    // the options.
    o.environment = std::move(environment);
    return o;
}

}  // namespace platform
