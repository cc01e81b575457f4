#include "relay/SocketBase.h"
#include "platform/text/TerminalText.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/network/RecvExact.h"

namespace {

// poll on one descriptor; timeout in seconds with -1 = forever.
int PollOne(int sock, short events, int timeoutSeconds, short* revents) {
    pollfd p{sock, events, 0};
    int ms = timeoutSeconds < 0 ? -1 : timeoutSeconds * 1000;
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (revents) *revents = p.revents;
    return r;
}

}  // namespace

int RecvFromWithTimeout(int sock, void* buffer, int length, sockaddr* source, socklen_t* sourceLength,
                        int timeout) {
    ssize_t n = -1;
    if (timeout != 0) {
        // What is already there is taken without a wait (most reads of a
        // handshake find their bytes); only an empty socket is polled.
        socklen_t given = sourceLength ? *sourceLength : 0;
        do {
            n = recvfrom(sock, buffer, length, MSG_DONTWAIT, source, sourceLength);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (sourceLength) *sourceLength = given;
            int r = PollOne(sock, POLLIN, timeout, nullptr);
            if (r == 0) return 0;
            if (r < 0) return -1;
            do {
                n = recvfrom(sock, buffer, length, 0, source, sourceLength);
            } while (n < 0 && errno == EINTR);
        }
    } else {
        do {
            n = recvfrom(sock, buffer, length, 0, source, sourceLength);
        } while (n < 0 && errno == EINTR);
    }
    if (n == 0) {
        // Nothing read is the end of a stream, but on a datagram socket it
        // is an empty datagram anyone may send: consumed, and not an end.
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM) {
            platform::PrintTerminalLine(stderr, "relay: empty datagram dropped");
            return 0;
        }
    }
    return n > 0 ? static_cast<int>(n) : -1;
}

int RecvWithTimeout(int sock, void* buffer, int length, int timeout) {
    // recvfrom without a source address is recv.
    return RecvFromWithTimeout(sock, buffer, length, nullptr, nullptr, timeout);
}

int RecvExactWithTimeout(int sock, void* buffer, int length, int timeout) {
    if (length <= 0) return 0;
    auto deadline = timeout > 0 ? platform::RecvClock::now() + std::chrono::seconds(timeout)
                                : platform::RecvClock::time_point::max();
    size_t got = 0;
    platform::RecvEnd end = platform::RecvExact(sock, buffer, size_t(length), deadline, -1, &got);
    return end == platform::RecvEnd::kClosed ? -1 : int(got);
}

namespace {

// Sends everything it can without blocking; when the socket is full it asks
// waitForRoom, which answers 1 (room now), 0 (give up: the count so far is
// returned) or -1 (failure).
template <typename WaitForRoom>
int SendAll(int sock, const void* data, int length, WaitForRoom waitForRoom) {
    if (length <= 0) return 0;
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        ssize_t n = send(sock, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int room = waitForRoom();
        if (room == 0) return sent;
        if (room < 0) return -1;
    }
    return length;
}

}  // namespace

int SendWithTimeout(int sock, const void* data, int length, int timeout) {
    if (sock == 0) return 0;
    return SendAll(sock, data, length, [&] {
        if (timeout == 0) return -1;
        int r = PollOne(sock, POLLOUT, timeout, nullptr);
        return r == 0 ? 0 : r < 0 ? -1 : 1;
    });
}

int SendAllWhile(int sock, const void* data, int length, bool (*keepGoing)()) {
    // Short enough that a stop is noticed at once, long enough not to spin.
    constexpr int kSliceMs = 200;
    return SendAll(sock, data, length, [&] {
        for (;;) {
            if (keepGoing && !keepGoing()) return -1;
            pollfd w{sock, POLLOUT, 0};
            int r = poll(&w, 1, kSliceMs);
            if (r < 0 && errno != EINTR) return -1;
            // A hang-up or error leaves no room ever again; send reports it.
            if (r > 0) return 1;
        }
    });
}

int SendToWithTimeout(int sock, const void* data, int length, const sockaddr* to, socklen_t toLength,
                      int timeout) {
    if (timeout != 0) {
        int r = PollOne(sock, POLLOUT, timeout, nullptr);
        if (r == 0) return 0;
        if (r < 0) return -1;
    }
    ssize_t n;
    do {
        n = sendto(sock, data, length, MSG_NOSIGNAL, to, toLength);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int WaitSocket(int sock, int timeout) {
    short revents = 0;
    int r = PollOne(sock, POLLIN | POLLOUT, timeout, &revents);
    if (r <= 0) return -1;
    // A refused connect also reports writable; only SO_ERROR tells.
    int err = 0;
    socklen_t len = sizeof err;
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) ||
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = EHOSTDOWN;
        return -1;
    }
    return 0;
}

int ConnectWithTimeout(int sock, const sockaddr_in& addr, int timeout) {
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&addr);
    if (timeout == 0) return connect(sock, to, sizeof addr) == 0 ? 0 : -1;
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    if (!(flags & O_NONBLOCK) && fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int r = connect(sock, to, sizeof addr);
    // EAGAIN is what a non-blocking connect on a Unix socket reports; for
    // TCP it is EINPROGRESS. Either way the answer comes later.
    if (r != 0 && (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = 0;
        r = WaitSocket(sock, timeout);
        if (r != 0 && errno == 0) errno = ETIMEDOUT;
    }
    int saved = errno;
    if (!(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
    errno = saved;
    return r == 0 ? 0 : -1;
}

void SetNoDelay(int sock) {
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseSocket(int& sock) {
    if (sock != -1) {
        close(sock);
        sock = -1;
    }
}

bool SetNonBlocking(int sock, bool on) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(sock, F_SETFL, flags) == 0;
}

int CSocketBase::ReadByte(int sock, int& value, int timeout) {
    unsigned char byte = 0;
    if (Recv(sock, &byte, 1, timeout) != 1) return 0;
    value = byte;
    return 1;
}

void CSocketBase::SetTimeouts(int sock, int seconds, int which) {
    timeval tv{seconds, 0};
    if (which == 0 || which == 1) setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (which == 0 || which == 2) setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int CSocketBase::Recv(int sock, void* buffer, int length, int timeout) {
    return RecvWithTimeout(sock, buffer, length, timeout);
}

int CSocketBase::RecvFrom(int sock, void* buffer, int length, sockaddr* source, socklen_t* sourceLength,
                          int timeout) {
    return RecvFromWithTimeout(sock, buffer, length, source, sourceLength, timeout);
}

int CSocketBase::Send(int sock, const void* data, int length, int timeout) {
    return SendWithTimeout(sock, data, length, timeout);
}

int CSocketBase::SendTo(int sock, const void* data, int length, const sockaddr* to, socklen_t toLength,
                        int timeout) {
    return SendToWithTimeout(sock, data, length, to, toLength, timeout);
}
