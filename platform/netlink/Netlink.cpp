#include "platform/netlink/Netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>

#include <algorithm>

namespace platform {

namespace {

// Requests per send in a batch: their answers all queue at once, and must
// fit the receive room, or the kernel drops them (ENOBUFS).
constexpr size_t kBatchSize = 256;
// The receive room for a batch's answers: an acknowledgement takes up to a
// couple of KiB of the queue (a refusal with the kernel's words more), so
// the system's default room (some 200 KiB) holds fewer than kBatchSize.
constexpr int kBatchReceiveRoom = 4 << 20;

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

Netlink::Netlink() : m_socket(NETLINK_ROUTE) {}

Netlink::Netlink(NetlinkSocket::StandIn kernel) : m_socket(kernel) {}

Netlink::~Netlink() = default;

int Netlink::Dump(uint16_t type, unsigned char family, const NetlinkSocket::TakeData& take) {
    if (!m_socket.IsOpen()) return -EBADF;
    // rtgenmsg is a prefix of every family header the kernel expects here.
    const size_t header = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                          : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                : sizeof(rtmsg);
    NetlinkMessage m(type, NLM_F_REQUEST, header);
    *m.Header<unsigned char>() = family;
    return m_socket.Dump(m, take);
}

int Netlink::Batch(const std::vector<NetlinkMessage>& requests, std::vector<int>* results) {
    results->assign(requests.size(), -EIO);
    if (!m_socket.IsOpen()) return -EBADF;
    if (requests.size() > 1 && !m_roomForBatches) {
        m_socket.SetRoom(kBatchReceiveRoom, 0);
        m_roomForBatches = true;
    }
    std::string out;
    for (size_t begin = 0; begin < requests.size(); begin += kBatchSize) {
        const size_t end = std::min(requests.size(), begin + kBatchSize);
        const uint32_t first = m_socket.Sequence(uint32_t(end - begin));
        out.clear();
        for (size_t i = begin; i < end; ++i) requests[i].AppendTo(&out, first + uint32_t(i - begin));
        if (int rc = m_socket.Send(out)) return rc;
        const int rc = m_socket.Exchange(
            NetlinkSocket::Ending::kAnswers, first, first + uint32_t(end - begin) - 1, {},
            [&](uint32_t sequence, int code) { (*results)[begin + (sequence - first)] = code; });
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace platform
