/*
 * Turns a name into a lock file in the run folder and holds it with flock for the object's life.
 * Folder() is worked out again on every call: the test override, else LARKMOOR_RUN_DIR (for root
 * only when MakeRootsOwnPath accepts or makes it), else /run/larkmoor. Take checks the folder
 * through UseRunFolder, then opens and checks the lock file. Only a flock refused with EWOULDBLOCK
 * counts as held elsewhere; every other problem goes through Fail, which keeps the errno and
 * message and closes the descriptor.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Folders.h"

namespace platform {

namespace {

std::mutex gMutex;
std::string gFolder;  // guarded by gMutex

constexpr char kDefaultFolder[] = "/run/larkmoor";

std::string Folder() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gFolder.empty()) return gFolder;
    const char* env = getenv("LARKMOOR_RUN_DIR");
    // An unset or empty variable means the default, for root as well.
    if (env == nullptr || *env == '\0') return kDefaultFolder;
    // Root's locks and sockets go only where no other user can put a
    // folder of theirs on the way; such a folder is made here, checked.
    if (geteuid() != 0 || (env[0] == '/' && MakeRootsOwnPath(env, 0755))) return env;
    // Prints the warning once per process, however often Folder() is asked.
    static bool said = false;  // guarded by gMutex
    if (!said) fprintf(stderr, "LARKMOOR_RUN_DIR %s ignored: its folders are not root's own\n", env);
    said = true;
    return kDefaultFolder;
}

}  // namespace

void SetSingleInstanceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFolder = folder;
}

std::string SingleInstanceLockPath(const std::string& name) { return RunFilePath(name, ".lock"); }

std::string RunFilePath(const std::string& name, const char* suffix) {
    std::string safe;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        safe += ok ? c : '_';
    }
    // An empty or dot-led result gets a leading '_': "x/../y" becomes "x_.._y", ".." becomes
    // "_..", and "" becomes "_".
    if (safe.empty() || safe[0] == '.') safe.insert(safe.begin(), '_');
    return Folder() + "/" + safe + suffix;
}

void SingleInstanceLock::Fail(const std::string& what, const std::string& path, int error) {
    creationError_ = error;
    failure_ = what + " " + path + (error ? std::string(": ") + strerror(error) : std::string());
    // Fail may run after the open succeeded, so the descriptor is closed here and the destructor
    // skips it.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) { Take(name); }

bool UseRunFolder(std::string* folder, std::string* what, int* error) {
    *folder = Folder();
    // The result of mkdir is ignored: an existing folder is fine, and lstat below judges whatever
    // is there.
    mkdir(folder->c_str(), 0755);
    struct stat st;
    *error = 0;
    // lstat does not follow a symlink, so a link to a directory fails the S_ISDIR test.
    if (lstat(folder->c_str(), &st) != 0) {
        *error = errno;
        *what = "cannot use the lock folder";
        return false;
    }
    // Any group or other write bit refuses: a folder with mode 0775 fails, 0755 passes.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
        *what = "the lock folder is not a directory owned and writable only by root or this user:";
        return false;
    }
    return true;
}

void SingleInstanceLock::Take(const std::string& name) {
    std::string folder, what;
    int error = 0;
    if (!UseRunFolder(&folder, &what, &error)) return Fail(what, folder, error);
    struct stat st;
    std::string path = SingleInstanceLockPath(name);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail("cannot open the lock file", path, errno);
    if (fstat(fd_, &st) != 0) return Fail("cannot use the lock file", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return Fail("the lock file is not a file of this user:", path, 0);
    // Only a mode with group or other bits is narrowed, e.g. 0644 becomes 0600.
    if ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0)
        return Fail("cannot narrow the lock file's mode", path, errno);
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Fail("cannot lock", path, errno);
        // Nothing is held, so Failed() stays false and the destructor has nothing to close.
        heldElsewhere_ = true;
        close(fd_);
        fd_ = -1;
    }
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace platform
