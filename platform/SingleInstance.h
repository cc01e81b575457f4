// Single-instance lock: the Linux stand-in for a named global mutex.
//
// The name maps to a lock file <folder>/<sanitised name>.lock, opened with
// O_NOFOLLOW and held with flock for the life of the object; a second
// process that asks for the same name sees it as held. The folder is
// $LARKMOOR_RUN_DIR, else /run/larkmoor (created 0755), unless replaced with
// SetSingleInstanceFolder (tests). Root takes $LARKMOOR_RUN_DIR only where
// MakeRootsOwnPath accepts (or makes) it, else the default. Anyone who can
// open a file can flock it, so only the folder's owner may: the folder must
// be ours or root's and writable by its owner alone, and the lock file ours
// with mode 0600 (an older, wider one is narrowed). Anything else is a
// failure, never "held": another user cannot make the program believe it
// already runs. The lock ends when the object is destroyed or the process
// exits, crash included.
#pragma once

#include <string>

namespace platform {

void SetSingleInstanceFolder(const std::string& folder);  // empty: default
std::string SingleInstanceLockPath(const std::string& name);
// <folder>/<sanitised name><suffix>: names cannot leave the folder.
std::string RunFilePath(const std::string& name, const char* suffix);
// The folder of the lock and of the program's other run files, made (0755)
// when missing and checked as the lock needs it: a directory of root's or
// ours that nobody else may write. Its path in *folder; false when it
// cannot be used, *what saying why and *error the errno (0 when it is of the
// wrong kind or owner).
bool UseRunFolder(std::string* folder, std::string* what, int* error);

class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Another process holds the lock of this name.
    bool HeldElsewhere() const { return heldElsewhere_; }
    // errno of the failed creation or lock, 0 when the lock is held or
    // another process holds it.
    int CreationError() const { return creationError_; }
    // The lock could not be taken for another reason than another holder;
    // Failure() says why (path included).
    bool Failed() const { return !failure_.empty(); }
    const std::string& Failure() const { return failure_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    int creationError_ = 0;
    std::string failure_;

    void Take(const std::string& name);
    void Fail(const std::string& what, const std::string& path, int error);
};

}  // namespace platform
