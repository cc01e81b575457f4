#include "platform/netlink/NetlinkSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/netlink/NetlinkMessage.h"

namespace platform {

NetlinkSocket::NetlinkSocket(int protocol, size_t readSize) : m_readSize(readSize) {
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    socklen_t length = sizeof self;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        m_error = errno;
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = self.nl_pid;
    // Errors come back without the request copied into them, with the
    // kernel's words where it has some.
    int on = 1;
    (void)setsockopt(m_fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    (void)setsockopt(m_fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    m_buffer.resize(m_readSize);
}

NetlinkSocket::NetlinkSocket(int fd, uint32_t port, size_t readSize)
    : m_fd(fd), m_port(port), m_readSize(readSize), m_buffer(readSize) {}

NetlinkSocket::~NetlinkSocket() {
    if (m_fd >= 0) close(m_fd);
}

uint32_t NetlinkSocket::Sequence(uint32_t count) {
    const uint32_t first = m_sequence + 1;
    m_sequence += count;
    return first;
}

void NetlinkSocket::SetRoom(int receive, int send) {
    auto set = [&](int force, int plain, int bytes) {
        if (bytes > 0 && setsockopt(m_fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
            (void)setsockopt(m_fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    };
    if (m_fd < 0) return;
    set(SO_RCVBUFFORCE, SO_RCVBUF, receive);
    set(SO_SNDBUFFORCE, SO_SNDBUF, send);
}

int NetlinkSocket::Join(unsigned group) {
    if (m_fd < 0) return -EBADF;
    return setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0 ? 0 : -errno;
}

int NetlinkSocket::Send(const std::string& bytes) {
    if (m_fd < 0) return -EBADF;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n =
            sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        return size_t(n) == bytes.size() ? 0 : -EMSGSIZE;
    }
}

int NetlinkSocket::Read(int waitMs) {
    if (m_fd < 0) return -EBADF;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (waitMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            const int r = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -errno;
            if (r == 0) return -ETIMEDOUT;
        }
        sockaddr_nl from{};
        iovec io{m_buffer.data(), m_buffer.size()};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        const ssize_t n = recvmsg(m_fd, &m, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && waitMs > 0))) continue;
        if (n < 0) return -errno;
        // Another socket's datagram to our port is no answer of the kernel.
        if (from.nl_pid != 0) continue;
        if ((m.msg_flags & MSG_TRUNC) != 0) return -EMSGSIZE;
        return int(n);
    }
}

int NetlinkSocket::Exchange(uint32_t first, uint32_t last,
                            const std::function<int(const nlmsghdr*)>& handle) {
    for (;;) {
        const int n = Read(kAnswerWaitMs);
        if (n < 0) return n;
        int result = kMore;
        const bool whole = ForEachMessage(Received(), size_t(n), [&](const nlmsghdr* h) {
            if (h->nlmsg_pid != m_port || h->nlmsg_seq < first || h->nlmsg_seq > last) return true;
            result = handle(h);
            return result == kMore;
        });
        if (result != kMore) return result;
        if (!whole) return -EBADMSG;
    }
}

}  // namespace platform
