#pragma once
// CSingleInstanceMutex: tells a second instance of the program that the
// first one runs. Built on the flock layer (platform/process/SingleInstance.h): the
// lock is held for the object's life and dropped by the kernel when the
// process ends, crash included.
//
// The program makes its one instance at the start of main, once root's
// environment is in force: the lock's folder may come from LARKMOOR_RUN_DIR,
// which a static initialiser would read as the caller handed it over.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process/SingleInstance.h"

inline constexpr wchar_t kSingleInstanceMutexName[] =
    L"Global\\{_ORVEX-SINGLE_INSTANCE-{7A804191-819F-1234-ABCD-388669C73C19}}";

class CSingleInstanceMutex {
public:
    explicit CSingleInstanceMutex(const wchar_t* name);
    CSingleInstanceMutex(const CSingleInstanceMutex&) = delete;
    CSingleInstanceMutex& operator=(const CSingleInstanceMutex&) = delete;

    // Another instance held the lock when this object was created.
    int IsAlreadyRunning() const { return alreadyExists_; }
    uint32_t GetCreationError() const { return lastError_; }
    // Neither held nor taken (the run folder or lock file is not safe to use,
    // or cannot be made): why, in English with the path; empty otherwise.
    std::string GetFailure() const { return lock_->Failure(); }

private:
    uint32_t lastError_ = 0;
    std::unique_ptr<platform::SingleInstanceLock> lock_;
    int alreadyExists_ = 0;
};
