// Reading exactly n bytes from a stream socket: the one loop behind every
// "read the whole header" of the relay and the HTTP front. It waits with
// poll whenever nothing is ready (so it serves blocking and non-blocking
// sockets alike), optionally watching a second descriptor whose readability
// means "stop", until a deadline on the monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

enum class RecvEnd {
    kDone,      // all bytes read
    kTimedOut,  // the deadline passed first
    kClosed,    // end of stream or an error
    kStopped,   // the stop descriptor became readable
};

using RecvClock = std::chrono::steady_clock;

// Reads `size` bytes into `data`; `*got` (may be null) tells how many came
// before the end. `deadline` RecvClock::time_point::max() waits forever;
// `stopFd` -1 watches nothing else. EINTR is retried.
RecvEnd RecvExact(int fd, void* data, size_t size, RecvClock::time_point deadline, int stopFd = -1,
                  size_t* got = nullptr);

}  // namespace platform
