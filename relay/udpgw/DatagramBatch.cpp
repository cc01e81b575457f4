#include "relay/udpgw/DatagramBatch.h"

#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "engine/udpgw/udpgw_proto.h"
#include "foundation/Socks5Codec.h"
#include "relay/RelayControl.h"

ReceiveSlots::ReceiveSlots()
{
    void* area = mmap(nullptr, kSlots * kSlotBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    m_area = static_cast<uint8_t*>(area);
    for (unsigned i = 0; i < kSlots; ++i) {
        m_iov[i] = {m_area + size_t(i) * kSlotBytes, kSlotBytes};
        m_msgs[i] = {};
        m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

ReceiveSlots::~ReceiveSlots()
{
    if (m_area) munmap(m_area, kSlots * kSlotBytes);
}

int ReceiveSlots::Receive(int sock)
{
    for (;;) {
        int n = recvmmsg(sock, m_msgs, kSlots, MSG_DONTWAIT, nullptr);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int SendDatagrams(int sock, mmsghdr* msgs, unsigned n, int timeoutSeconds)
{
    int total = 0;
    for (unsigned done = 0; done < n;) {
        int r = sendmmsg(sock, msgs + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            for (int k = 0; k < r; ++k) total += int(msgs[done + unsigned(k)].msg_len);
            done += unsigned(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        pollfd p{sock, POLLOUT, 0};
        int w;
        do w = poll(&p, 1, timeoutSeconds * 1000);
        while (w < 0 && errno == EINTR);
        if (w <= 0) return -1;
    }
    return total;
}

bool AppendReplyFrame(ByteBuffer& frames, uint16_t conid, const uint8_t* datagram, int length)
{
    // A udpgw frame holds an IPv4 or IPv6 address only; another type (a
    // host name) read as either would hand the program a made-up sender.
    if (length < 1 || (datagram[0] != socks5::kAtypIPv4 && datagram[0] != socks5::kAtypIPv6))
        return false;
    uint8_t flags = datagram[0] == socks5::kAtypIPv6 ? UDPGW_CLIENT_FLAG_IPV6 : 0;
    int rest = length - 1;  // address, port and payload
    if (rest < udpgw_addr_len(flags)) return false;
    int total = UDPGW_FRAME_ADDR_OFFSET + rest;
    // A longer frame would make the engine give up on us as a broken server
    // and end every flow of the connection. Only this datagram is lost
    // instead, as the engine drops what it cannot send the other way.
    if (total - UDPGW_FRAME_PREFIX_LEN > RelayGetUdpgwMaxPacket()) return false;
    uint8_t* frame = frames.grow(size_t(total));
    udpgw_write_frame_head(frame, total, flags, conid);
    std::memcpy(frame + UDPGW_FRAME_ADDR_OFFSET, datagram + 1, size_t(rest));
    return true;
}
