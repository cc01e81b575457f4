// What this process made in the run folder that a normal end removes (the
// main window's socket, the copy of the X authority file): each maker sets
// its file's path aside here as it makes it, and the list removes what it
// holds at exit() and, for an end that runs no destructor and no exit() (a
// signal at the start, Qt's fatal path, the end guard's _exit), through
// RemoveOwnRunFiles. The list knows no maker: it only unlinks paths.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace platform {

// One file of the list, kept by its maker in storage that outlives static
// destructors (a namespace-scope object: constant-initialised, nothing to
// destroy). The path and the descriptor are written first and published by
// the owner's pid; a removal takes the owner back with one exchange, so
// exactly one of any racing removals unlinks, and a forked child that ends
// with exit() removes nothing of its parent's.
class RunFile {
public:
    // The longest path the list holds.
    static constexpr size_t kLongestPath = 4095;

    constexpr RunFile() = default;
    RunFile(const RunFile&) = delete;
    RunFile& operator=(const RunFile&) = delete;

    // Sets `path` aside as this process's file, with `held` (-1: none), a
    // descriptor that goes with it: closed once the file is removed. What
    // was set aside before and not removed stays on the disk. False when
    // the path is longer than kLongestPath. One thread at a time.
    bool SetAside(const std::string& path, int held = -1);
    // Unlinks the file set aside by this process, if not removed yet, and
    // closes its descriptor. Any thread, at any moment, also while it is
    // being set aside: async-signal-safe, no lock.
    void Remove();

private:
    friend void RemoveOwnRunFiles();
    char path_[kLongestPath + 1] = {};
    std::atomic<int> held_{-1};
    std::atomic<pid_t> owner_{0};
    std::atomic<bool> listed_{false};
    RunFile* next_ = nullptr;  // written once, before the file is listed
};

// Removes every file set aside by this process. Any thread, async-signal-
// safe (each only unlinks a path set aside when it was made).
void RemoveOwnRunFiles();

}  // namespace platform
