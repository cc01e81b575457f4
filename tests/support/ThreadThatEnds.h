// Runs a piece of a test on a thread that ends, as a connect's worker
// thread ends after the connect: what the piece started has then seen its
// starting thread's end (a child with a parent-death signal is killed by
// it).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

// Runs `body` on a thread of its own and returns once the kernel is done
// with that thread: its entry has left /proc, which it does only after the
// parent-death signals of the children it started were sent (a join alone
// returns a moment before). False when the entry outlived `boundMs`.
template <typename Body>
bool RunOnThreadThatEnds(Body body, int boundMs = 5000) {
    pid_t tid = 0;
    std::thread([&] {
        tid = gettid();
        body();
    }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    struct stat st;
    while (stat(entry.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
