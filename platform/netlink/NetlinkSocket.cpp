/*
 * Sends netlink requests and gathers the kernel's replies a datagram at a time, matching them to
 * requests by port and sequence number. Ask and Dump take fresh sequence numbers, send, and hand
 * over to Exchange, which reads through Read until an acknowledgement, DONE, error or timeout ends
 * the exchange. The wait deadline restarts whenever a datagram carries a message of the exchange.
 * A thread-local bound set for a scope by AnswerWaitBound, and restored when that scope ends, can
 * shorten every wait on that thread.
 */
#include "platform/netlink/NetlinkSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// The calling thread's bound on each wait for an answer; 0: none.
thread_local int t_answerWaitBoundMs = 0;

}  // namespace

// Saves the outer bound and restores it in the destructor, so nested bounds unwind in order.
AnswerWaitBound::AnswerWaitBound(int ms) : m_outer(t_answerWaitBoundMs) { t_answerWaitBoundMs = ms; }

AnswerWaitBound::~AnswerWaitBound() { t_answerWaitBoundMs = m_outer; }

NetlinkSocket::NetlinkSocket(int protocol, size_t readSize) {
    // On failure the error is kept in m_error and the descriptor stays -1, so later calls return
    // -EBADF.
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    // A zero nl_pid lets the kernel choose the port. getsockname reads it back because Exchange
    // keeps only replies addressed to it.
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
    // The buffer holds one datagram. A larger one is reported by Read as -EMSGSIZE.
    m_buffer.resize(readSize);
}

// Takes over the given descriptor, port and answer wait instead of opening and binding a socket.
// The destructor closes this descriptor too, and Send writes to it with send and no address.
NetlinkSocket::NetlinkSocket(StandIn kernel, size_t readSize)
    : m_fd(kernel.fd),
      m_port(kernel.port),
      m_answerWaitMs(kernel.answerWaitMs),
      m_standIn(true),
      m_buffer(readSize) {}

NetlinkSocket::~NetlinkSocket() {
    if (m_fd >= 0) close(m_fd);
}

// Reserves count numbers and returns the first. For example, with m_sequence at 7 and count 3, it
// returns 8 and leaves m_sequence at 10, reserving 8 to 10.
uint32_t NetlinkSocket::Sequence(uint32_t count) {
    const uint32_t first = m_sequence + 1;
    m_sequence += count;
    return first;
}

void NetlinkSocket::SetRoom(int receive, int send) {
    auto set = [&](int force, int plain, int bytes) {
        // The FORCE options can exceed the system limit but need privilege. When they fail, the
        // plain option is tried. A size of 0 or less leaves that buffer alone.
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
        ssize_t n = m_standIn ? send(m_fd, bytes.data(), bytes.size(), 0)
                              : sendto(m_fd, bytes.data(), bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        // An interrupted send is retried. A partial send is reported as -EMSGSIZE.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        return size_t(n) == bytes.size() ? 0 : -EMSGSIZE;
    }
}

int NetlinkSocket::Read(int waitMs) {
    if (m_fd < 0) return -EBADF;
    // With waitMs of 0 or less there is no poll, only one non-blocking read, and an empty queue
    // gives -EAGAIN.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (waitMs > 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // The time left is rounded up, so a fraction of a millisecond still waits rather than
            // polling with 0.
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
        // EAGAIN after poll reported the socket readable loops back to poll with the time that is
        // left.
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && waitMs > 0))) continue;
        if (n < 0) return -errno;
        // Another socket's datagram to our port is no answer of the kernel.
        if (from.nl_pid != 0) continue;
        // A datagram larger than the buffer fails rather than being handed over cut short.
        if ((m.msg_flags & MSG_TRUNC) != 0) return -EMSGSIZE;
        return int(n);
    }
}

namespace {

// The error code NLMSG_DONE carries after a dump: 0 when it carries none
// (a DONE without a payload is a dump that ended well); -EBADMSG for a code
// that no error is.
int DoneCode(const nlmsghdr* h) {
    int code = 0;
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof code)) memcpy(&code, NLMSG_DATA(h), sizeof code);
    return code <= 0 ? code : -EBADMSG;
}

}  // namespace

int NetlinkSocket::Exchange(Ending ending, uint32_t first, uint32_t last, const TakeData& data,
                            const TakeAnswer& answer) {
    using Clock = std::chrono::steady_clock;
    bool malformed = false, interrupted = false;
    // The thread's bound applies only when positive, and can only shorten the socket's own wait.
    const int waitMs =
        t_answerWaitBoundMs > 0 ? std::min(m_answerWaitMs, t_answerWaitBoundMs) : m_answerWaitMs;
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Once the deadline has passed, nothing more is read.
        if (left <= 0) return -ETIMEDOUT;
        const int n = Read(int(left));
        if (n < 0) return n;
        bool answered = false;  // the datagram held a message of this exchange
        bool ended = false;
        int result = 0;
        auto end = [&](int value) {
            ended = true;
            result = value;
            return false;
        };
        const bool whole = ForEachMessage(Received(), size_t(n), [&](const nlmsghdr* h) {
            // Messages for another port, or with a sequence outside first..last, are skipped, such
            // as late replies to an exchange that already timed out.
            if (h->nlmsg_pid != m_port || h->nlmsg_seq < first || h->nlmsg_seq > last) return true;
            answered = true;
            // An interrupted dump turns into -EAGAIN at the end only if nothing worse happened.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0 && ending == Ending::kDump) interrupted = true;
            switch (h->nlmsg_type) {
                case NLMSG_NOOP:
                    return true;
                case NLMSG_OVERRUN:
                    // Answers were dropped, as when the queue overflows.
                    return end(-ENOBUFS);
                case NLMSG_DONE:
                    // DONE ends only a dump. In any other exchange it is a protocol error.
                    return end(ending == Ending::kDump ? DoneCode(h) : -EPROTO);
                case NLMSG_ERROR: {
                    const nlmsgerr* e = FamilyHeader<nlmsgerr>(h);
                    // A positive code is no negated errno, so the reply is taken as malformed.
                    if (e == nullptr || e->error > 0) return end(-EBADMSG);
                    // A dump ends with DONE: an acknowledgement ends none.
                    if (ending == Ending::kDump) return end(e->error != 0 ? e->error : -EPROTO);
                    // Each acknowledgement's sequence and code go to answer, including failures.
                    if (answer) answer(h->nlmsg_seq, e->error);
                    // The last sequence's acknowledgement ends the exchange. Earlier ones keep it
                    // reading.
                    if (h->nlmsg_seq == last) return end(0);
                    // In a transaction, a failure acknowledged for the first sequence ends the
                    // exchange at once with 0, its code having gone to answer.
                    if (ending == Ending::kTransaction && h->nlmsg_seq == first && e->error != 0)
                        return end(0);
                    return true;
                }
                default:
                    // A message data rejects is remembered, and reading goes on to the end of the
                    // exchange so its replies are drained.
                    if (data && !data(h)) malformed = true;
                    return true;
            }
        });
        if (ended) {
            if (result != 0) return result;
            // A failing end code comes first, then a rejected message (-EBADMSG), then an
            // interrupted dump (-EAGAIN).
            return malformed ? -EBADMSG : interrupted ? -EAGAIN : 0;
        }
        // A cut-short datagram fails the call only when the exchange had not already ended within
        // it.
        if (!whole) return -EBADMSG;
        // The deadline bounds each gap between answers, not the whole exchange, so a long dump is
        // not cut off while replies keep coming.
        if (answered) deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    }
}

int NetlinkSocket::Ask(const NetlinkMessage& request, const TakeData& data) {
    // NLM_F_ACK is added so the kernel always answers, and Exchange ends on that one
    // acknowledgement.
    const uint32_t sequence = Sequence();
    std::string bytes;
    request.AppendTo(&bytes, sequence, NLM_F_ACK);
    if (int rc = Send(bytes)) return rc;
    int code = 0;
    const int rc = Exchange(Ending::kAnswers, sequence, sequence, data, [&](uint32_t, int c) { code = c; });
    // A failed exchange wins; otherwise the acknowledgement's code is returned, which is 0 or a
    // negative errno.
    return rc != 0 ? rc : code;
}

int NetlinkSocket::Dump(const NetlinkMessage& request, const TakeData& data) {
    // The dump's messages are kept until it is done and whole: an
    // interrupted one is asked again from the start, and a failed one hands
    // nothing, so no caller ever takes part of a dump for all of it.
    std::string messages;
    // Each try takes a new sequence number, so late messages from an abandoned try are skipped by
    // the sequence filter.
    for (int attempt = 0; attempt < kDumpTries; ++attempt) {
        messages.clear();
        const uint32_t sequence = Sequence();
        std::string bytes;
        request.AppendTo(&bytes, sequence, NLM_F_DUMP);
        if (int rc = Send(bytes)) return rc;
        const int rc = Exchange(Ending::kDump, sequence, sequence, [&](const nlmsghdr* h) {
            // Each message is copied with its padding so the later walk finds the next one
            // aligned.
            messages.append(reinterpret_cast<const char*>(h), h->nlmsg_len);
            messages.append(NLMSG_ALIGN(h->nlmsg_len) - h->nlmsg_len, '\0');
            return true;
        });
        if (rc == -EAGAIN) continue;
        if (rc != 0) return rc;
        bool wellFormed = true;
        // The walk stops at the first message data rejects, and the call then returns -EBADMSG.
        ForEachMessage(messages.data(), messages.size(), [&](const nlmsghdr* h) {
            wellFormed = !data || data(h);
            return wellFormed;
        });
        return wellFormed ? 0 : -EBADMSG;
    }
    // Every try was interrupted.
    return -EAGAIN;
}

}  // namespace platform
