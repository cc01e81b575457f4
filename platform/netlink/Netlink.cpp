#include "platform/netlink/Netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>

#include <algorithm>

namespace platform {

namespace {

// Requests per send in a batch: the acks of one send must fit the socket's
// receive buffer, or the kernel drops them (ENOBUFS).
constexpr size_t kBatchSize = 256;

}  // namespace

int MaskToPrefix(uint32_t mask) {
    uint32_t host = ntohl(mask);
    int prefix = __builtin_popcount(host);
    uint32_t expect = prefix ? (0xFFFFFFFFu << (32 - prefix)) : 0;
    return host == expect ? prefix : -1;
}

uint32_t PrefixToMask(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

Netlink::Netlink() : m_socket(NETLINK_ROUTE) {
    // A batch's acks arrive as one small message each; room for all of them
    // keeps the kernel from dropping any.
    m_socket.SetRoom(4 << 20, 0);
}

Netlink::~Netlink() = default;

int Netlink::Request(const NetlinkMessage& message) {
    std::vector<int> results;
    if (int rc = Batch({message}, &results)) return rc;
    return results[0];
}

int Netlink::DumpEach(uint16_t type, unsigned char family, uint16_t newType,
                      const std::function<void(const nlmsghdr*)>& take) {
    if (!m_socket.IsOpen()) return -EBADF;
    // rtgenmsg is a prefix of every family header the kernel expects here.
    const size_t header = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                          : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                : sizeof(rtmsg);
    NetlinkMessage m(type, NLM_F_REQUEST | NLM_F_DUMP, header);
    *m.Header<unsigned char>() = family;
    std::string replies;
    int rc = -EAGAIN;
    for (int attempt = 0; attempt < 2 && rc == -EAGAIN; ++attempt) {
        replies.clear();
        const uint32_t sequence = m_socket.Sequence();
        std::string bytes;
        m.AppendTo(&bytes, sequence);
        rc = m_socket.Send(bytes);
        if (rc == 0)
            rc = m_socket.Exchange(sequence, sequence, [&](const nlmsghdr* h) {
                if (h->nlmsg_type == NLMSG_DONE) return 0;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const int code = NetlinkErrorCode(h);
                    return code != 0 ? code : -EBADMSG;
                }
                if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return -EAGAIN;
                replies.append(reinterpret_cast<const char*>(h), h->nlmsg_len);
                replies.append(NLMSG_ALIGN(h->nlmsg_len) - h->nlmsg_len, '\0');
                return NetlinkSocket::kMore;
            });
    }
    if (rc != 0) return rc;
    ForEachMessage(replies.data(), replies.size(), [&](const nlmsghdr* h) {
        if (h->nlmsg_type == newType) take(h);
        return true;
    });
    return 0;
}

int Netlink::Batch(const std::vector<NetlinkMessage>& requests, std::vector<int>* results) {
    results->assign(requests.size(), -EIO);
    if (!m_socket.IsOpen()) return -EBADF;
    std::string out;
    for (size_t begin = 0; begin < requests.size(); begin += kBatchSize) {
        const size_t end = std::min(requests.size(), begin + kBatchSize);
        const uint32_t first = m_socket.Sequence(uint32_t(end - begin));
        out.clear();
        for (size_t i = begin; i < end; ++i) requests[i].AppendTo(&out, first + uint32_t(i - begin));
        if (int rc = m_socket.Send(out)) return rc;
        size_t pending = end - begin;
        std::vector<bool> answered(end - begin, false);
        const int rc = m_socket.Exchange(first, first + uint32_t(end - begin) - 1, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != NLMSG_ERROR) return NetlinkSocket::kMore;
            const size_t at = h->nlmsg_seq - first;
            if (answered[at]) return NetlinkSocket::kMore;
            answered[at] = true;
            (*results)[begin + at] = NetlinkErrorCode(h);
            return --pending == 0 ? 0 : NetlinkSocket::kMore;
        });
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace platform
