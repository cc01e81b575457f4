#pragma once
// Batches of datagrams for the udpgw per-flow jobs: a set of receive slots
// filled by one recvmmsg, one sendmmsg for many datagrams, the walk over
// queue items that each hold one or more whole udpgw frames, and the reply
// frame built from a datagram in SOCKS address form.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "relay/ciphers/ByteBuffer.h"
#include "relay/udpgw/UdpgwFlow.h"

// kSlots receive buffers, each large enough for the largest datagram. The
// memory is reserved, not touched: a slot costs only the pages its largest
// datagram so far has filled, and everything goes back when the job ends.
class ReceiveSlots {
public:
    static constexpr unsigned kSlots = 8;
    static constexpr size_t kSlotBytes = 65536;

    ReceiveSlots();
    ~ReceiveSlots();
    ReceiveSlots(const ReceiveSlots&) = delete;
    ReceiveSlots& operator=(const ReceiveSlots&) = delete;

    bool Usable() const { return m_area != nullptr; }
    // Takes what the socket holds, without waiting, into the slots: the
    // number of datagrams (0 when there was none), or -1 on an error.
    int Receive(int sock);
    const uint8_t* Data(unsigned i) const { return m_area + size_t(i) * kSlotBytes; }
    int Length(unsigned i) const { return int(m_msgs[i].msg_len); }

private:
    uint8_t* m_area = nullptr;
    iovec m_iov[kSlots];
    mmsghdr m_msgs[kSlots];
};

// Sends msgs[0..n) on a connected datagram socket, waiting at most
// timeoutSeconds for room whenever the socket is full: the bytes sent, or
// -1 on an error or time-out.
int SendDatagrams(int sock, mmsghdr* msgs, unsigned n, int timeoutSeconds);

// Calls fn(frame, length) for every whole frame (length prefix included)
// of the items, in order; stops early when fn returns false, and then
// returns false.
template <class Fn>
bool ForEachFrame(UdpgwQueue& items, Fn fn)
{
    for (auto& item : items) {
        uint8_t* p = item.buffer;
        int left = item.length;
        while (left >= 2) {
            int length = 2 + (p[0] | p[1] << 8);
            if (length > left) break;
            if (!fn(p, length)) return false;
            p += length;
            left -= length;
        }
    }
    return true;
}

// Appends the reply frame [length][flags][conid][address][port][payload]
// for a datagram that starts with its SOCKS address type. False, and
// nothing appended, when the type is neither IPv4 nor IPv6, when the
// datagram is too short to hold its address and port, or when its frame
// would be longer than the engine reads (RelayGetUdpgwMaxPacket).
bool AppendReplyFrame(ByteBuffer& frames, uint16_t conid, const uint8_t* datagram, int length);
