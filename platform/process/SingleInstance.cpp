/*
 * The constructor does all the work through Take. It prepares the run folder, opens the lock file
 * without following links, and requires a regular file owned by the effective user, narrowed to
 * mode 0600. It then tries a non-blocking exclusive flock. An open fd_ means the lock is held,
 * heldElsewhere_ means another process has it, and failure_ with creationError_ records any other
 * failure.
 */
#include "platform/process/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/RunFolder.h"

namespace platform {

std::string SingleInstanceLockPath(const std::string& name) { return RunFilePath(name, ".lock"); }

void SingleInstanceLock::Fail(const std::string& what, const std::string& path, int error) {
    creationError_ = error;
    // For example, what "cannot lock", path "a.lock" and EACCES give "cannot lock a.lock:
    // Permission denied"; an error of 0 adds no reason.
    failure_ = what + " " + path + (error ? std::string(": ") + strerror(error) : std::string());
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) { Take(name); }

void SingleInstanceLock::Take(const std::string& name) {
    std::string folder, why;
    int error = 0;
    if (!UseRunFolder(&folder, &why, &error)) {
        creationError_ = error;
        failure_ = why;
        return;
    }
    struct stat st;
    std::string path = SingleInstanceLockPath(name);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail("cannot open the lock file", path, errno);
    if (fstat(fd_, &st) != 0) return Fail("cannot use the lock file", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return Fail("the lock file is not a file of this user:", path, 0);
    if ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0)
        return Fail("cannot narrow the lock file's mode", path, errno);
    // Only EWOULDBLOCK counts as held elsewhere; the descriptor is then closed, since this object
    // holds nothing.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Fail("cannot lock", path, errno);
        heldElsewhere_ = true;
        close(fd_);
        fd_ = -1;
    }
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace platform
