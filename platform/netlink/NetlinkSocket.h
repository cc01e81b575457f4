// One netlink socket of ours to the kernel (rtnetlink, nf_tables): its
// port, the sequence numbers of its requests, and the one receive loop
// every exchange goes through, so each answer is held to the same checks:
// it comes from the kernel (a datagram another socket sent to our port is
// left aside), it is addressed to our port and answers one of the requests
// waited for (a late answer to an earlier request that timed out is left
// aside), it was read whole (MSG_TRUNC), and each message in it is whole.
// Every failure is a value (-errno): no answer within the wait
// (-ETIMEDOUT), the socket's queue overflowed and the kernel dropped
// answers (-ENOBUFS), a datagram larger than the read (-EMSGSIZE), a
// message cut short (-EBADMSG). Nothing here can end the process. Not
// thread-safe: its owner serialises calls.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class NetlinkSocket {
public:
    // The read's room: more than the kernel puts in one datagram of a dump.
    static constexpr size_t kReadSize = 64 * 1024;
    // How long a read waits for the kernel, which answers at once; the bound
    // keeps a lost answer from holding the caller.
    static constexpr int kAnswerWaitMs = 5000;

    // Opens and binds a socket of this netlink protocol (NETLINK_ROUTE,
    // NETLINK_NETFILTER) in the calling thread's network namespace; asks
    // for errors without the request copied into them. Error() says why
    // when it could not.
    explicit NetlinkSocket(int protocol, size_t readSize = kReadSize);
    // Takes over an open datagram descriptor whose peer stands for the
    // kernel, answering port (a test's socketpair).
    NetlinkSocket(int fd, uint32_t port, size_t readSize);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int Error() const { return m_error; }  // errno of the open; 0 when open
    // The port the kernel gave the socket, as it names the sender of a
    // request and the owner of an nf_tables table.
    uint32_t Port() const { return m_port; }

    // Reserves count sequence numbers and returns the first.
    uint32_t Sequence(uint32_t count = 1);
    // The socket's receive and send room in bytes (root may exceed the
    // system's cap); 0 leaves one as it is.
    void SetRoom(int receive, int send);
    // Joins a multicast group (announcements); 0 or -errno.
    int Join(unsigned group);

    // Sends bytes to the kernel in one datagram; 0 or -errno.
    int Send(const std::string& bytes);

    // What a handler makes of one answer: more are awaited, or the
    // exchange ends with 0 or -errno.
    static constexpr int kMore = 1;
    // Reads the kernel's answers to the requests numbered [first, last] and
    // hands each (NLMSG_ERROR and NLMSG_DONE included) to handle until it
    // returns 0 or -errno, which is returned, as is a failure of the
    // exchange itself.
    int Exchange(uint32_t first, uint32_t last, const std::function<int(const nlmsghdr*)>& handle);

    // Reads one datagram from the kernel: its length, its bytes at
    // Received(), or -errno (waitMs 0: -EAGAIN when none is waiting).
    // Datagrams of other senders are left aside.
    int Read(int waitMs);
    const char* Received() const { return m_buffer.data(); }

private:
    int m_fd = -1;
    int m_error = 0;
    uint32_t m_port = 0;
    uint32_t m_sequence = 0;
    size_t m_readSize;
    std::vector<char> m_buffer;
};

}  // namespace platform
