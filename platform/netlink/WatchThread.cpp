/*
 * Runs a watch's loop on its own thread, which blocks in poll() on the watch's descriptor and on
 * an eventfd that only ever carries the stop. The eventfd exists before the thread starts, and
 * Stop joins before closing it, so no Wait polls a closed descriptor.
 */
#include "platform/netlink/WatchThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace platform {

bool WatchThread::Start(int fd, std::function<void()> run, std::string* failure) {
    // Stopping first joins any running thread: assigning a new std::thread over a joinable one
    // would end the process.
    Stop();
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        if (failure != nullptr) *failure = strerror(errno);
        return false;
    }
    m_fd = fd;
    try {
        m_thread = std::thread(std::move(run));
    } catch (const std::system_error& e) {
        close(m_wake);
        m_wake = -1;
        if (failure != nullptr) *failure = std::string("its thread could not start: ") + e.what();
        return false;
    }
    return true;
}

void WatchThread::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
    m_fd = -1;
}

WatchThread::Woken WatchThread::Wait(Clock::time_point until, int* error) {
    for (;;) {
        // poll() takes an int of milliseconds: a far end is waited for a
        // minute at a time.
        int timeout = -1;
        if (until != Clock::time_point::max()) {
            // Rounding up keeps a wait from ending just short of until: 1.2 ms left polls 2 ms,
            // and an until already past polls 0.
            const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            timeout = int(std::clamp<int64_t>(left, 0, 60000));
        }
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            if (error != nullptr) *error = errno;
            return Woken::kFailed;
        }
        if (p[1].revents != 0) return Woken::kStopped;
        if (p[0].revents != 0) return Woken::kReady;
        if (until != Clock::time_point::max() && Clock::now() >= until) return Woken::kTimedOut;
    }
}

}  // namespace platform
