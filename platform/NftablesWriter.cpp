#include "platform/NftablesWriter.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// The kernel answers a batch as soon as it has committed or refused it;
// the bound keeps a lost answer from holding the caller.
constexpr int kAnswerWaitMs = 5000;

// Room for the answers of a batch: the kernel queues them all at once, and
// a queue that overflows drops them.
constexpr int kReceiveBuffer = 1 << 20;

void SetBuffer(int fd, int force, int plain, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

}  // namespace

NftablesWriter::~NftablesWriter() { Close(); }

void NftablesWriter::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_port = 0;
}

bool NftablesWriter::Open(int* error) {
    if (m_fd >= 0) return true;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    socklen_t length = sizeof self;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        *error = errno;
        close(fd);
        return false;
    }
    // Answers without a copy of the request they answer.
    int on = 1;
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBuffer);
    m_fd = fd;
    m_port = self.nl_pid;
    return true;
}

NftablesWriter::Outcome NftablesWriter::Commit(const NftBatch& batch) {
    Outcome outcome;
    if (!Open(&outcome.error)) return outcome;
    const uint32_t first = m_sequence + 1;
    const std::string bytes = batch.Bytes(first);
    m_sequence += uint32_t(batch.Count()) + 2;
    SetBuffer(m_fd, SO_SNDBUFFORCE, SO_SNDBUF, int(bytes.size()) * 2);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent =
            sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent == ssize_t(bytes.size())) break;
        if (sent < 0 && errno == EINTR) continue;
        outcome.error = sent < 0 ? errno : EMSGSIZE;
        return outcome;
    }
    // Every change asked for its answer; the kernel sends them all once it
    // has committed or refused the batch, a refusal of the batch as a whole
    // (no CAP_NET_ADMIN, no nf_tables) as one answer to its begin.
    std::vector<bool> answered(batch.Count(), false);
    size_t left = batch.Count();
    std::vector<char> buffer(65536);
    while (left > 0) {
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, kAnswerWaitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            outcome.error = r == 0 ? ETIMEDOUT : errno;
            outcome.refused = Outcome::kWhole;
            return outcome;
        }
        ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            outcome.error = errno;
            outcome.refused = Outcome::kWhole;
            return outcome;
        }
        size_t length = size_t(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
             h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type != NLMSG_ERROR) continue;
            int code = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                           ? -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error
                           : EPROTO;
            if (h->nlmsg_seq == first) {
                outcome.error = code != 0 ? code : EPROTO;
                outcome.refused = Outcome::kWhole;
                return outcome;
            }
            if (h->nlmsg_seq <= first || h->nlmsg_seq > first + batch.Count()) continue;
            size_t index = h->nlmsg_seq - first - 1;
            if (answered[index]) continue;
            answered[index] = true;
            --left;
            // The first refusal is the cause; the rest follow from it.
            if (code != 0 && outcome.error == 0) {
                outcome.error = code;
                outcome.refused = index;
            }
        }
    }
    return outcome;
}

}  // namespace platform
