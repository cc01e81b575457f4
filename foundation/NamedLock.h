// CNamedLock: a recursive lock with a name and a count of its holders, that
// turns inert once destroyed; CNamedLockGuard: the scoped way to take one.
//
// Inert-after-destruction is deliberate: static locks are destroyed by the
// exit-time destructors, and a manager may still be reached from another
// exit-time destructor after its class lock is gone. Such late calls proceed
// without locking instead of touching a destroyed mutex. (The storage of a
// static outlives its destructor, so reading the flag there is safe.)
//
// The lock is recursive for the owning thread: release it as often as it was
// taken. The holders count is diagnostic only and approximate under
// contention; no operation decides anything on it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

class CNamedLock {
public:
    // keepAlive: the destructor leaves the mutex itself undestroyed, so a
    // thread that still reaches it (through the raw mutex) finds it valid.
    explicit CNamedLock(const wchar_t* name = L"Unspecific", bool keepAlive = false);
    ~CNamedLock();

    CNamedLock(const CNamedLock&) = delete;
    CNamedLock& operator=(const CNamedLock&) = delete;

    // Both do nothing once the lock is destroyed (or before it is built).
    void Lock();
    void Unlock();

    bool IsInitialised() const { return m_initialised.load(std::memory_order_acquire) != 0; }
    int32_t Holders() const { return m_holders.load(std::memory_order_relaxed); }
    const std::wstring& Name() const { return m_name; }
    bool KeepAlive() const { return m_keepAlive; }

private:
    friend class CNamedLockGuard;

    pthread_mutex_t m_section;           // recursive
    std::atomic<int32_t> m_holders{0};   // +1 per acquire, -1 per release
    std::atomic<int32_t> m_initialised;  // 1 from end of construction to start of destruction
    std::wstring m_name;
    bool m_keepAlive;
};

// Takes the lock for the life of the guard. A null lock, or one that is not
// initialised, gives a guard that holds nothing. The release happens only
// when the lock is still initialised at the guard's end.
class CNamedLockGuard {
public:
    explicit CNamedLockGuard(CNamedLock* lock);
    explicit CNamedLockGuard(CNamedLock& lock) : CNamedLockGuard(&lock) {}
    ~CNamedLockGuard();

    CNamedLockGuard(const CNamedLockGuard&) = delete;
    CNamedLockGuard& operator=(const CNamedLockGuard&) = delete;

private:
    CNamedLock* m_lock;  // null: holds nothing
};
