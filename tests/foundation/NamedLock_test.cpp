#include "foundation/NamedLock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Singleton.h"

namespace {

TEST(NamedLock, DefaultsAndNullGuard) {
    CNamedLock lock;
    EXPECT_EQ(lock.Name(), L"Unspecific");
    EXPECT_FALSE(lock.KeepAlive());
    EXPECT_TRUE(lock.IsInitialised());
    { CNamedLockGuard guard(nullptr); }
    {
        CNamedLockGuard guard(&lock);
        EXPECT_EQ(lock.Holders(), 1);
    }
    EXPECT_EQ(lock.Holders(), 0);
}

// The kernel's state letter of one of this process's threads ('S': asleep).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(NamedLock, NestedAcquireBlocksOthersUntilFullyReleased) {
    CNamedLock lock(L"nested");
    std::atomic<bool> otherHasIt{false};
    std::atomic<pid_t> otherTid{0};
    lock.Lock();
    lock.Lock();
    lock.Unlock();
    std::thread other([&] {
        otherTid = gettid();
        CNamedLockGuard guard(&lock);
        otherHasIt = true;
    });
    // The other thread either takes the lock (the fault) or goes to sleep in
    // it; seeing it asleep proves it blocks, whatever the machine's load.
    bool asleep = false;
    for (int i = 0; i < 20000 && !otherHasIt && !asleep; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        asleep = otherTid != 0 && ThreadState(otherTid) == 'S' && !otherHasIt;
    }
    EXPECT_FALSE(otherHasIt.load()) << "one release of two must keep the lock";
    EXPECT_TRUE(asleep);
    lock.Unlock();
    other.join();
    EXPECT_TRUE(otherHasIt.load());
    EXPECT_EQ(lock.Holders(), 0);
}

// Exit-time destructors may run before late users of a static lock; the lock
// must then do nothing. The storage outlives the object here on purpose.
TEST(NamedLock, DestroyedLockIsInert) {
    for (bool keepAlive : {false, true}) {
        // Static storage: a kept-alive mutex must not share memory with later locks.
        alignas(CNamedLock) static unsigned char storage[2][sizeof(CNamedLock)];
        CNamedLock* lock = new (storage[keepAlive]) CNamedLock(L"late", keepAlive);
        lock->Lock();
        lock->Unlock();
        lock->~CNamedLock();
        EXPECT_FALSE(lock->IsInitialised());
        int32_t holders = lock->Holders();
        lock->Lock();
        lock->Lock();
        EXPECT_EQ(lock->Holders(), holders);
        lock->Unlock();
        { CNamedLockGuard guard(lock); }
        EXPECT_EQ(lock->Holders(), holders);
    }
}

TEST(NamedLock, GuardReleasesOnlyWhileLockStillInitialised) {
    alignas(CNamedLock) static unsigned char storage[sizeof(CNamedLock)];
    CNamedLock* lock = new (storage) CNamedLock(L"kept", true);
    {
        CNamedLockGuard guard(lock);
        EXPECT_EQ(lock->Holders(), 1);
        lock->~CNamedLock();  // keep-alive: the mutex stays valid under the guard
    }
    EXPECT_EQ(lock->Holders(), 1) << "a guard must not release a destroyed lock";
}

struct Counted : CSingleton<Counted> {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> created{0};
    static inline std::atomic<int> destroyed{0};
    Counted() {
        ++constructed;
        // Widen the window in which a second first call could slip through.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Counted() override { ++destroyed; }
    void OnCreate() override { ++created; }
};

TEST(Singleton, ConcurrentFirstCallsBuildOneInstance) {
    Counted::DestroyInstance();
    Counted::constructed = 0;
    Counted::created = 0;
    std::atomic<int> ready{0};
    std::vector<Counted*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            seen[i] = Counted::GetInstance();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::constructed.load(), 1);
    EXPECT_EQ(Counted::created.load(), 1);
    for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Counted::GetInstance(), seen[0]);
}

TEST(Singleton, DestroyThenGetBuildsAFreshInstance) {
    Counted::GetInstance();
    int destroyedBefore = Counted::destroyed.load();
    int constructedBefore = Counted::constructed.load();
    Counted::DestroyInstance();
    EXPECT_EQ(Counted::destroyed.load(), destroyedBefore + 1);
    Counted::DestroyInstance();  // none left: nothing happens
    EXPECT_EQ(Counted::destroyed.load(), destroyedBefore + 1);
    Counted::GetInstance();
    EXPECT_EQ(Counted::constructed.load(), constructedBefore + 1);
    Counted::DestroyInstance();
}

}  // namespace
