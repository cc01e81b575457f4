#include "platform/network/RecvExact.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

namespace {

int MsLeft(RecvClock::time_point deadline) {
    if (deadline == RecvClock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RecvClock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : int(left);
}

}  // namespace

RecvEnd RecvExact(int fd, void* data, size_t size, RecvClock::time_point deadline, int stopFd, size_t* got) {
    char* out = static_cast<char*>(data);
    size_t have = 0;
    RecvEnd end = RecvEnd::kDone;
    // Bytes that are already there are taken without a wait: most reads of
    // a header find it whole. Never on a blocking wait, and not when a stop
    // is watched (a stop wins over data).
    bool tryFirst = stopFd < 0;
    while (have < size) {
        if (tryFirst) {
            tryFirst = false;
            ssize_t n = recv(fd, out + have, size - have, MSG_DONTWAIT);
            if (n > 0) {
                have += size_t(n);
                tryFirst = true;
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                end = RecvEnd::kClosed;
                break;
            }
        }
        // Then wait: a blocking socket must not block past the deadline.
        pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int r = poll(p, stopFd >= 0 ? 2 : 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            end = RecvEnd::kClosed;
            break;
        }
        if (stopFd >= 0 && p[1].revents) {
            end = RecvEnd::kStopped;
            break;
        }
        if (r == 0) {
            if (RecvClock::now() < deadline) continue;
            end = RecvEnd::kTimedOut;
            break;
        }
        ssize_t n = recv(fd, out + have, size - have, MSG_DONTWAIT);
        if (n > 0) {
            have += size_t(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            end = RecvEnd::kClosed;
            break;
        }
    }
    if (got) *got = have;
    return end;
}

}  // namespace platform
