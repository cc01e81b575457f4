/*
 * The initialised flag is stored with release after the mutex is ready and cleared first in the
 * destructor, so Lock and Unlock see a usable mutex or do nothing.
 */
#include "foundation/NamedLock.h"

CNamedLock::CNamedLock(const wchar_t* name, bool keepAlive) : m_keepAlive(keepAlive) {
    m_initialised.store(0, std::memory_order_relaxed);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_section, &attr);
    pthread_mutexattr_destroy(&attr);
    m_name = name ? name : L"Unspecific";
    m_initialised.store(1, std::memory_order_release);
}

CNamedLock::~CNamedLock() {
    m_initialised.store(0, std::memory_order_release);
    // With keepAlive set, the mutex is left undestroyed so late callers still find it valid.
    if (!m_keepAlive) pthread_mutex_destroy(&m_section);
}

void CNamedLock::Lock() {
    if (!IsInitialised()) return;
    pthread_mutex_lock(&m_section);
    m_holders.fetch_add(1, std::memory_order_relaxed);
}

void CNamedLock::Unlock() {
    if (!IsInitialised()) return;
    pthread_mutex_unlock(&m_section);
    // The count drops only after the release, so it can briefly read high.
    m_holders.fetch_sub(1, std::memory_order_relaxed);
}

CNamedLockGuard::CNamedLockGuard(CNamedLock* lock) : m_lock(lock) {
    if (m_lock) m_lock->Lock();
}

CNamedLockGuard::~CNamedLockGuard() {
    if (m_lock) m_lock->Unlock();
}
