// Single-instance lock: the Linux stand-in for a named global mutex.
//
// The name maps to a lock file <folder>/<sanitised name>.lock, opened with
// O_NOFOLLOW and held with flock for the life of the object; a second
// process (of any user) that asks for the same name sees it as held. The
// folder is $LARKMOOR_RUN_DIR, else /run/larkmoor (created 0755, root's),
// unless replaced with SetSingleInstanceFolder (tests). The lock ends when
// the object is destroyed or the process exits, crash included.
#pragma once

#include <string>

namespace platform {

void SetSingleInstanceFolder(const std::string& folder);  // empty: default
std::string SingleInstanceLockPath(const std::string& name);
// <folder>/<sanitised name><suffix>: names cannot leave the folder.
std::string RunFilePath(const std::string& name, const char* suffix);

class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Another process holds the lock of this name.
    bool HeldElsewhere() const { return heldElsewhere_; }
    // errno of the failed creation (EACCES when only a read-only open
    // worked), 0 when the lock file was opened for writing.
    int CreationError() const { return creationError_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    int creationError_ = 0;
};

}  // namespace platform
