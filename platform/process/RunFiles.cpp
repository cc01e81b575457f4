#include "platform/process/RunFiles.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The files listed so far, newest first; a file is never taken off, so an
// end walks the list without a lock.
std::atomic<RunFile*> g_first{nullptr};
std::atomic<bool> g_atExit{false};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<RunFile*>::is_always_lock_free);

void RemoveAtExit() { RemoveOwnRunFiles(); }

}  // namespace

bool RunFile::SetAside(const std::string& path, int held) {
    if (path.size() > kLongestPath) return false;
    if (!listed_.exchange(true)) {
        next_ = g_first.load(std::memory_order_relaxed);
        while (!g_first.compare_exchange_weak(next_, this, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        }
        if (!g_atExit.exchange(true)) std::atexit(RemoveAtExit);
    }
    // Not ours while the path is written: a removal meanwhile finds nothing.
    owner_.store(0, std::memory_order_release);
    std::memcpy(path_, path.c_str(), path.size() + 1);
    held_.store(held, std::memory_order_relaxed);
    owner_.store(getpid(), std::memory_order_release);
    return true;
}

void RunFile::Remove() {
    pid_t self = getpid();
    if (!owner_.compare_exchange_strong(self, 0, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    unlink(path_);
    int held = held_.exchange(-1, std::memory_order_relaxed);
    if (held >= 0) close(held);
}

void RemoveOwnRunFiles() {
    for (RunFile* file = g_first.load(std::memory_order_acquire); file; file = file->next_) file->Remove();
}

}  // namespace platform
