#include "platform/files/RunFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files/Folders.h"
#include "platform/text/TerminalText.h"

namespace platform {
namespace {

std::mutex gMutex;
std::string gFolder;  // guarded by gMutex

constexpr char kDefaultFolder[] = "/run/larkmoor";

std::string Folder() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gFolder.empty()) return gFolder;
    const char* env = getenv("LARKMOOR_RUN_DIR");
    if (env == nullptr || *env == '\0') return kDefaultFolder;
    // Root's locks and sockets go only where no other user can put a
    // folder of theirs on the way; such a folder is made here, checked.
    if (geteuid() != 0 || (env[0] == '/' && MakeRootsOwnPath(env, 0755))) return env;
    static bool said = false;  // guarded by gMutex
    if (!said) PrintTerminalLine(stderr, "LARKMOOR_RUN_DIR %s ignored: its folders are not root's own", env);
    said = true;
    return kDefaultFolder;
}

}  // namespace

void SetSingleInstanceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFolder = folder;
}

std::string RunFilePath(const std::string& name, const char* suffix) {
    std::string safe;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        safe += ok ? c : '_';
    }
    if (safe.empty() || safe[0] == '.') safe.insert(safe.begin(), '_');
    return Folder() + "/" + safe + suffix;
}

int OpenRunFolder(std::string* folder, std::string* why, int* error) {
    *folder = Folder();
    // Made when missing, under checked parents, and held to the trust rule
    // as a last folder: anyone who could write it could take a lock's name.
    int fd = OpenOwnFolder(*folder, kFollowOwnLinks | kCreateMissing, 0755);
    if (fd >= 0) {
        if (error) *error = 0;
        return fd;
    }
    int failed = errno;
    if (failed == EPERM || failed == EXDEV) {
        *why = "the run folder " + *folder +
               " is not a folder of root's or this user's that only its owner may write";
        failed = 0;
    } else {
        *why = "cannot use the run folder " + *folder + ": " + OwnEntryRefusal(failed);
    }
    if (error) *error = failed;
    return -1;
}

bool UseRunFolder(std::string* folder, std::string* why, int* error) {
    int fd = OpenRunFolder(folder, why, error);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void UseRootsRuntimeFolder() {
    if (geteuid() != 0 || getenv("XDG_RUNTIME_DIR")) return;
    std::string folder, why;
    int dir = OpenRunFolder(&folder, &why);
    if (dir < 0) {
        PrintTerminalLine(stderr, "XDG_RUNTIME_DIR not set: %s", why.c_str());
        return;
    }
    const std::string runtime = folder + "/runtime";
    mkdirat(dir, "runtime", 0700);
    // Only root can have made it in a folder only root writes; an older
    // one made under another umask is narrowed.
    int fd = openat(dir, "runtime", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool ours = fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                ((st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
    int error = errno;
    close(dir);
    if (fd >= 0) close(fd);
    if (ours)
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    else
        PrintTerminalLine(stderr, "XDG_RUNTIME_DIR not set: %s is not a folder of root's (%s)",
                          runtime.c_str(), fd < 0 ? strerror(error) : "its owner differs");
}

}  // namespace platform
