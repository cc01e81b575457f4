// CSingleton<T>: base of every process-wide manager.
//
//   class CNodeMgr : public CSingleton<CNodeMgr> { ... };
//   CNodeMgr* mgr = CNodeMgr::GetInstance();
//
// Each instantiation has one instance pointer and one class lock. GetInstance
// holds the class lock on every call (not only the first), so concurrent
// first calls construct exactly one T. DestroyInstance deletes the instance
// under the same lock; a later GetInstance builds a fresh one. The returned
// pointer stays valid until DestroyInstance; callers that may race with it
// must order that themselves.
//
// T needs a default constructor reachable from CSingleton<T> (make
// CSingleton<T> a friend when the constructor is private).
#pragma once

#include "foundation/NamedLock.h"

template <class T>
class CSingleton {
public:
    static T* GetInstance() {
        CNamedLockGuard guard(&s_lock);
        if (s_instance == nullptr) {
            T* instance = new T();
            s_instance = instance;
            static_cast<CSingleton<T>*>(instance)->OnCreate();
        }
        return s_instance;
    }

    static void DestroyInstance() {
        CNamedLockGuard guard(&s_lock);
        if (s_instance != nullptr) {
            CSingleton<T>* instance = s_instance;
            s_instance = nullptr;
            delete instance;
        }
    }

    virtual ~CSingleton() = default;

protected:
    CSingleton() = default;
    // Called once, right after construction, with the class lock held.
    virtual void OnCreate() {}

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline T* s_instance = nullptr;
    static inline CNamedLock s_lock{L"Unspecific", false};
};
