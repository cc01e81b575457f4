/*
 * Keeps a map from pid to a record of each registered child, guarded by one mutex that every
 * function here takes. Registration opens a pidfd while the child is still unreaped, so later
 * signals reach that exact process, and forgetting closes it and erases the entry. LiveHelpers and
 * KillLiveChildren walk the map in pid order: the first joins the names of marked helpers, the
 * second sends SIGKILL to each entry.
 */
#include "platform/process/LiveChildren.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace platform {
namespace {

// pidfd is -1 when pidfd_open failed, command is what CommandOf builds, and helper is set only by
// MarkLiveChildHelper.
struct Child {
    int pidfd = -1;
    std::string command;
    bool helper = false;
};

std::mutex g_mutex;
std::map<pid_t, Child>& Children() {
    static auto* children = new std::map<pid_t, Child>;  // never freed: the end may run in any order
    return *children;
}

// Builds the base name of argv[0] plus argv[1]; for example {"/usr/bin/resolvectl", "revert", "x"}
// gives "resolvectl revert". Without a slash, rfind gives npos, and npos + 1 wraps to 0, so all of
// argv[0] is kept.
std::string CommandOf(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::string();
    std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    if (argv.size() > 1) name += " " + argv[1];
    return name;
}

}  // namespace

void RegisterLiveChild(pid_t pid, const std::vector<std::string>& argv) {
    if (pid <= 0) return;
    // Not reaped yet, so the pid is still this child's.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard<std::mutex> hold(g_mutex);
    // A pid already listed reuses its entry: its older pidfd is closed so it does not stay open,
    // and the helper mark is cleared.
    Child& child = Children()[pid];
    if (child.pidfd >= 0) close(child.pidfd);
    child.pidfd = pidfd;
    child.command = CommandOf(argv);
    child.helper = false;
}

void MarkLiveChildHelper(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_mutex);
    auto at = Children().find(pid);
    if (at != Children().end()) at->second.helper = true;
}

void ForgetLiveChild(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_mutex);
    auto at = Children().find(pid);
    if (at == Children().end()) return;
    if (at->second.pidfd >= 0) close(at->second.pidfd);
    Children().erase(at);
}

std::string LiveHelpers() {
    std::lock_guard<std::mutex> hold(g_mutex);
    std::string helpers;
    for (const auto& [pid, child] : Children()) {
        if (!child.helper) continue;
        if (!helpers.empty()) helpers += ", ";
        helpers += child.command;
    }
    return helpers;
}

int KillLiveChildren() {
    std::lock_guard<std::mutex> hold(g_mutex);
    int killed = 0;
    for (const auto& [pid, child] : Children()) {
        // Without a pidfd (an old kernel) the pid itself: still unreaped
        // while it is listed here, unless reaped elsewhere.
        bool sent = child.pidfd >= 0 ? syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0) == 0
                                     : kill(pid, SIGKILL) == 0;
        // Only signals that the kernel accepted are counted, so a listed child whose pidfd no
        // longer names a process adds nothing.
        if (sent) ++killed;
    }
    return killed;
}

}  // namespace platform
