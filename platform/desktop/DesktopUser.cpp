#include "platform/desktop/DesktopUser.h"
#include "platform/process/ProcessHandle.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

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

// The session variables of our environment now, as "NAME=value".
std::vector<std::string> SessionEntries() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos && IsSessionVariable(entry.substr(0, eq))) entries.push_back(entry);
    }
    return entries;
}

bool Has(const std::vector<std::string>& entries, const std::string& name) {
    for (const std::string& entry : entries)
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

// The real uid and the parent of process `pid`, from its status.
bool ReadStatus(pid_t pid, uid_t* realUid, pid_t* parent) {
    int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buffer, size_t(n));
    close(fd);
    bool uidRead = false, parentRead = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        unsigned uid = 0;
        int ppid = 0;
        if (line.rfind("Uid:", 0) == 0 && std::sscanf(line.c_str() + 4, "%u", &uid) == 1) {
            *realUid = uid;
            uidRead = true;
        }
        if (line.rfind("PPid:", 0) == 0 && std::sscanf(line.c_str() + 5, "%d", &ppid) == 1) {
            *parent = ppid;
            parentRead = true;
        }
        at = end + 1;
    }
    return uidRead && parentRead;
}

// The real uid of the nearest ancestor that does not run as root. Each
// parent is held by a pidfd before its status is read and its child is
// asked again afterwards: when that child still names it and every pidfd
// still stands for a live process at the end, each status read was the
// parent's (a parent that ends has its children handed to a reaper at
// once, before its number can be taken again).
bool NearestUsersAncestor(uid_t* found) {
    std::vector<int> held;
    bool named = false;
    pid_t child = getpid();
    for (int hop = 0; hop < 4096 && !named; ++hop) {
        uid_t childUid = 0, uid = 0;
        pid_t parent = 0, above = 0, again = 0;
        // 0: the parent is outside our pid namespace, or we reached its first process.
        if (!ReadStatus(child, &childUid, &parent) || parent <= 0) break;
        int fd = OpenProcessHandle(parent);
        if (fd < 0) break;
        held.push_back(fd);
        if (!ReadStatus(parent, &uid, &above) || !ReadStatus(child, &childUid, &again) || again != parent)
            break;
        if (uid != 0) {
            *found = uid;
            named = true;
        }
        child = parent;
    }
    for (int fd : held) {
        named = named && !ProcessHandleEndsWithin(fd, 0);
        close(fd);
    }
    return named;
}

// This process's login uid; (uid_t)-1 when no log-in set it.
uid_t LoginUid() {
    int fd = open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return uid_t(-1);
    char text[16] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    uid_t uid = uid_t(-1);
    if (n <= 0 || !ParseUid(std::string(text, size_t(n)).c_str(), &uid)) return uid_t(-1);
    return uid;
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
        if (!sudo && std::strncmp(*e, "SUDO_UID=", 9) == 0) sudo = *e + 9;
        if (!pkexec && std::strncmp(*e, "PKEXEC_UID=", 11) == 0) pkexec = *e + 11;
    }
    Starter starter;
    starter.byAnotherUser = sudo || pkexec;
    starter.userKnown = ParseUid(sudo, &starter.user) || ParseUid(pkexec, &starter.user);
    return starter;
}

bool KernelConfirmsStarter(uid_t user, std::string* why) {
    const uid_t login = LoginUid();
    if (login != uid_t(-1)) {
        if (login == user) return true;
        *why = "the log-in it runs in is user " + std::to_string(login) + "'s";
        return false;
    }
    uid_t ancestor = 0;
    if (!NearestUsersAncestor(&ancestor)) {
        *why = "no log-in and no process of a user's started it";
        return false;
    }
    if (ancestor == user) return true;
    *why = "it was started from a process of user " + std::to_string(ancestor) + "'s";
    return false;
}

uid_t DesktopUser() {
    Starter starter = StarterIn(environ);
    return starter.userKnown ? starter.user : getuid();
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
    std::vector<std::string> session = gSessionKept ? gSession : SessionEntries();
    env.insert(env.end(), session.begin(), session.end());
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
    o.environment = std::move(environment);
    return o;
}

}  // namespace platform
