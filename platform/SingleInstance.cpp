#include "platform/SingleInstance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::mutex gMutex;
std::string gFolder;  // guarded by gMutex

std::string Folder() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gFolder.empty())
        return gFolder;
    const char* env = getenv("LARKMOOR_RUN_DIR");
    return env && *env ? env : "/run/larkmoor";
}

}  // namespace

void SetSingleInstanceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFolder = folder;
}

std::string SingleInstanceLockPath(const std::string& name) {
    return RunFilePath(name, ".lock");
}

std::string RunFilePath(const std::string& name, const char* suffix) {
    std::string safe;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        safe += ok ? c : '_';
    }
    if (safe.empty() || safe[0] == '.')
        safe.insert(safe.begin(), '_');
    return Folder() + "/" + safe + suffix;
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
    std::string folder = Folder();
    mkdir(folder.c_str(), 0755);
    std::string path = SingleInstanceLockPath(name);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        creationError_ = errno;
        // Another user's lock file: a read-only descriptor can still be
        // locked, which is all that is needed to see whether it is held.
        if (creationError_ == EACCES)
            fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0)
            return;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        heldElsewhere_ = true;
        close(fd_);
        fd_ = -1;
    }
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace platform
