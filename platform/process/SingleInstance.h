// Single-instance lock: the Linux stand-in for a named global mutex.
//
// The name maps to a lock file <run folder>/<sanitised name>.lock
// (RunFolder.h), opened with O_NOFOLLOW and held with flock for the life of
// the object; a second process that asks for the same name sees it as held.
// Anyone who can open a file can flock it, so the run folder must pass its
// rule and the lock file be ours with mode 0600 (an older, wider one is
// narrowed). Anything else is a failure, never "held": another user cannot
// make the program believe it already runs. The lock ends when the object
// is destroyed or the process exits, crash included.
#pragma once

#include <string>

#include "platform/files/RunFolder.h"

namespace platform {

std::string SingleInstanceLockPath(const std::string& name);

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
