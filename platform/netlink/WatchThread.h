// The life of every watch of ours on the kernel's announcements
// (platform/network/AnnouncementWatch.h, platform/nftables/Ipv6RejectTableWatch.h):
// a thread of its own that waits in poll() on the watch's announcement
// socket and on a wake-up descriptor for its stop. Stop wakes the thread
// and returns once it has ended, so nothing the watch does comes after it;
// a thread or wake-up descriptor the system cannot give is a failure the
// watch's start answers with, never an exception.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace platform {

class WatchThread {
public:
    using Clock = std::chrono::steady_clock;

    WatchThread() = default;
    ~WatchThread() { Stop(); }
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

    // Runs `run` on a thread of its own, which waits on `fd` (through
    // Wait); a running one is stopped first. False with why when the
    // wake-up descriptor or the thread cannot be had.
    bool Start(int fd, std::function<void()> run, std::string* failure);
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }

    enum class Woken {
        kReady,     // the descriptor is readable
        kTimedOut,  // `until` came
        kStopped,   // Stop was asked: the thread is to end
        kFailed,    // poll() failed: *error holds its errno
    };
    // For the thread: waits until `until` (Clock::time_point::max(): no
    // end) for the descriptor or the stop. A signal's interruption is
    // waited through.
    Woken Wait(Clock::time_point until, int* error);

private:
    int m_fd = -1;
    int m_wake = -1;
    std::thread m_thread;
};

}  // namespace platform
