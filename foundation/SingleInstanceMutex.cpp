/*
 * Takes the named lock at construction and records its creation error and whether another process
 * holds it.
 */
#include "foundation/SingleInstanceMutex.h"

#include "foundation/TextHelpers.h"

CSingleInstanceMutex::CSingleInstanceMutex(const wchar_t* name)
    : lock_(new platform::SingleInstanceLock(WideToUtf8String(std::wstring_view(name ? name : L"")))) {
    lastError_ = uint32_t(lock_->CreationError());
    alreadyExists_ = lock_->HeldElsewhere() ? 1 : 0;
}
