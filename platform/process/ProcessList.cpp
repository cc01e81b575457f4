/*
 * Reads /proc to name processes and pick them out. The exe link gives a process's file name, and
 * FindProcesses scans the numeric /proc entries. It matches that name ignoring case and, when an
 * owner is given, the real uid from the status file. The two public overloads differ only in
 * passing that owner, and TerminateProcessById checks its target before sending SIGKILL.
 */
#include "platform/process/ProcessList.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace platform {

std::string ProcessExecutableName(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, size_t(n));
    // The kernel appends " (deleted)" to the link of an executable whose file was removed or
    // replaced; stripping it lets such a process still match, so "/opt/app/tool (deleted)" gives
    // "tool".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ProcessRealUid(pid_t pid, uid_t* uid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned long value = 0;
        // The Uid line lists the real, effective, saved and filesystem ids; sscanf takes only the
        // first, the real one.
        if (sscanf(line, "Uid: %lu", &value) == 1) {
            *uid = uid_t(value);
            found = true;
        }
    }
    fclose(f);
    return found;
}

namespace {

std::vector<pid_t> FindProcesses(const std::string& name, const uid_t* owner) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Entries whose whole name is not a positive number (".", "self") are skipped.
        if (pid <= 0 || *end != 0) continue;
        std::string exe = ProcessExecutableName(pid_t(pid));
        if (exe.empty() || strcasecmp(exe.c_str(), name.c_str()) != 0) continue;
        uid_t uid = 0;
        // A process that ended between the listing and this read fails ProcessRealUid and is left
        // out.
        if (owner != nullptr && (!ProcessRealUid(pid_t(pid), &uid) || uid != *owner)) continue;
        pids.push_back(pid_t(pid));
    }
    closedir(proc);
    return pids;
}

}  // namespace

std::vector<pid_t> FindProcessesByExecutableName(const std::string& name) {
    return FindProcesses(name, nullptr);
}

std::vector<pid_t> FindProcessesByExecutableName(const std::string& name, uid_t owner) {
    return FindProcesses(name, &owner);
}

bool TerminateProcessById(pid_t pid) {
    // An empty name covers kernel threads, vanished pids and unreadable links; every refusal here
    // reports EPERM.
    if (pid <= 1 || pid == getpid() || ProcessExecutableName(pid).empty()) {
        errno = EPERM;
        return false;
    }
    return kill(pid, SIGKILL) == 0;
}

}  // namespace platform
