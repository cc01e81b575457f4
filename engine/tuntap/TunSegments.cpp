/*
 * Translates between the virtio-headed frames of a TUN device with offloads and the single packets
 * the engine works on. TunSplit takes a frame read from the device. A plain packet is handed out
 * whole, with its checksum finished unless the kernel left a TCP one partial. A TCP GSO frame is
 * cut into gso_size segments, and each segment's IP and TCP headers are rewritten. TunGather goes
 * the other way: it appends consecutive TCP data segments of one flow to one frame. Flush turns
 * that frame into a GSO frame with a partial checksum for the kernel to segment, or writes it as a
 * plain packet when it holds only one.
 */
#include "engine/tuntap/TunSegments.h"

#include <string.h>

#include "engine/base/IpHeaders.h"
#include "engine/tcpip/inet_chksum.h"

namespace {

const int kVnetLen = (int)sizeof(VnetHeader);
const int kMaxPacket = 65535;
const uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t fold(uint32_t s)
{
    // End-around carry: for example, 0x1fffe folds to 0xffff.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)s;
}

// Folded (not inverted) pseudo-header sum, in memory order like
// inet_chksum_sum: what a partial checksum field holds.
uint16_t pseudo_sum(const uint8_t *pkt, bool v4, uint32_t tcp_len)
{
    // Builds the pseudo-header in wire order. For IPv4 that is the two addresses, a zero, protocol
    // 6 and the 16-bit TCP length. For IPv6 it is the two addresses, the 32-bit length, three
    // zeros and next header 6.
    uint8_t ph[40];
    if (v4) {
        memcpy(ph, pkt + 12, 8);
        ph[8] = 0;
        ph[9] = 6;
        bo_write_be16(ph + 10, (uint16_t)tcp_len);
        return inet_chksum_sum(ph, 12);
    }
    memcpy(ph, pkt + 8, 32);
    bo_write_be32(ph + 32, tcp_len);
    memset(ph + 36, 0, 3);
    ph[39] = 6;
    return inet_chksum_sum(ph, 40);
}

// Stores the complete checksum of the transport part l4 at l4 + field: the
// sum over l4 (whose field holds 0 or a partial sum) plus extra.
void store_checksum(uint8_t *l4, int l4_len, int field, uint16_t extra)
{
    // The field's current contents are part of the sum, so a field holding the pseudo-header sum
    // yields the full checksum. The result is inverted and stored in memory order.
    uint16_t sum = fold((uint32_t)inet_chksum_sum(l4, (size_t)l4_len) + extra);
    uint16_t c = (uint16_t)~sum;
    memcpy(l4 + field, &c, 2);
}

// IP and TCP header lengths of a TCP packet of len bytes; false when it is
// not one this layer handles (fragments, IPv6 extension headers).
bool tcp_headers(const uint8_t *pkt, int len, bool *v4, int *ip_hlen, int *tcp_hlen)
{
    if (len < 1)
        return false;
    int version = ip_version(pkt);
    if (version == IP_VERSION_4) {
        int hl = ipv4_header_len(pkt);
        // Refuses non-TCP packets, fragments, and lengths too short for the IPv4 header.
        if (hl < IPV4_MIN_HEADER_LEN || len < hl || pkt[IPV4_PROTOCOL_OFFSET] != IP_PROTO_TCP || ipv4_is_fragment(pkt))
            return false;
        *v4 = true;
        *ip_hlen = hl;
    } else if (version == IP_VERSION_6) {
        // Only a TCP header directly after the fixed IPv6 header is accepted.
        if (len < IPV6_HEADER_LEN || pkt[IPV6_NEXT_HEADER_OFFSET] != IP_PROTO_TCP)
            return false;
        *v4 = false;
        *ip_hlen = IPV6_HEADER_LEN;
    } else {
        return false;
    }
    if (len < *ip_hlen + TCP_MIN_HEADER_LEN)
        return false;
    int thl = tcp_header_len(pkt + *ip_hlen);
    if (thl < TCP_MIN_HEADER_LEN || len < *ip_hlen + thl)
        return false;
    *tcp_hlen = thl;
    return true;
}

}  // namespace

bool TunSplit::Start(const uint8_t *frame, int len)
{
    // Resetting first means a refused frame hands out nothing and Next returns 0.
    m_next = m_count = 0;
    if (len <= kVnetLen)
        return false;
    VnetHeader h;
    memcpy(&h, frame, sizeof h);
    m_pkt = frame + kVnetLen;
    m_len = len - kVnetLen;
    // The ECN bit is masked off so it does not affect the type check.
    uint8_t gso = h.gso_type & (uint8_t)~VNET_GSO_ECN;
    if (gso == VNET_GSO_NONE) {
        // An m_ip_hlen of 0 tells Next to hand out the whole packet.
        m_ip_hlen = 0;
        if (!Partial(h, m_pkt, m_len))
            return false;
        m_count = 1;
        return true;
    }
    m_csum_start = -1;
    m_vouched = false;
    if (gso != VNET_GSO_TCPV4 && gso != VNET_GSO_TCPV6)
        return false;
    int thl;
    if (!tcp_headers(m_pkt, m_len, &m_v4, &m_ip_hlen, &thl) || m_v4 != (gso == VNET_GSO_TCPV4))
        return false;
    m_hdr_len = m_ip_hlen + thl;
    m_mss = h.gso_size;
    int payload = m_len - m_hdr_len;
    if (m_mss <= 0 || payload <= 0)
        return false;
    // Example: 4000 payload bytes with an MSS of 1448 make 3 segments, of 1448, 1448 and 1104
    // bytes.
    m_count = (payload + m_mss - 1) / m_mss;
    // Segmentation is only ever handed over with the checksum left partial.
    m_vouched = true;
    return true;
}

// One whole packet: notes a partial TCP checksum as vouched for, any other
// as to be finished.
bool TunSplit::Partial(const VnetHeader &h, const uint8_t *pkt, int len)
{
    m_csum_start = -1;
    m_vouched = false;
    // Without NEEDS_CSUM the checksums are complete and nothing is left to do.
    if (!(h.flags & VNET_F_NEEDS_CSUM))
        return true;
    // The 2-byte checksum field must lie inside the packet.
    if ((int)h.csum_start + (int)h.csum_offset + 2 > len)
        return false;
    bool v4;
    int iphl, thl;
    // A TCP checksum right after the IP header (its field is 16 bytes into the TCP header) is left
    // partial and vouched for. Any other partial checksum is finished on the way out.
    if (h.csum_offset == 16 && tcp_headers(pkt, len, &v4, &iphl, &thl) && h.csum_start == iphl) {
        m_vouched = true;
    } else {
        m_csum_start = h.csum_start;
        m_csum_offset = h.csum_offset;
    }
    return true;
}

bool TunSplit::TakeInPlace(const uint8_t *vnet, uint8_t *pkt, int len)
{
    m_next = m_count = 0;
    VnetHeader h;
    memcpy(&h, vnet, sizeof h);
    // Used for scattered reads, where the packet already sits in the receiver's buffer. Only
    // unsegmented packets are taken, and Next hands out nothing afterwards.
    if ((h.gso_type & (uint8_t)~VNET_GSO_ECN) != VNET_GSO_NONE || len <= 0 || !Partial(h, pkt, len))
        return false;
    if (m_csum_start >= 0)
        store_checksum(pkt + m_csum_start, len - m_csum_start, m_csum_offset, 0);
    return true;
}

int TunSplit::Next(uint8_t *out, int cap)
{
    if (m_next >= m_count)
        return 0;
    // m_next advances before the size check, so a segment that does not fit is skipped rather than
    // retried.
    int i = m_next++;
    if (m_ip_hlen == 0) {
        if (m_len > cap)
            return -1;
        memcpy(out, m_pkt, (size_t)m_len);
        if (m_csum_start >= 0) {
            // The field holds the pseudo-header sum; the rest is summed here.
            store_checksum(out + m_csum_start, m_len - m_csum_start, m_csum_offset, 0);
        }
        return m_len;
    }
    // Example: with 52 header bytes, an MSS of 1448 and 4000 payload bytes, segment 2 starts at 52
    // + 2896, takes the last 1104 bytes and is 1156 bytes long.
    int off = m_hdr_len + i * m_mss;
    int n = m_len - off < m_mss ? m_len - off : m_mss;
    int seg = m_hdr_len + n;
    if (seg > cap)
        return -1;
    memcpy(out, m_pkt, (size_t)m_hdr_len);
    memcpy(out + m_hdr_len, m_pkt + off, (size_t)n);
    if (m_v4) {
        bo_write_be16(out + 2, (uint16_t)seg);
        // Each segment's IPv4 identification is the frame's plus the segment index, and the header
        // checksum is computed anew over the rewritten header.
        bo_write_be16(out + 4, (uint16_t)(bo_read_be16(m_pkt + 4) + i));
        memset(out + 10, 0, 2);
        uint16_t c = inet_chksum(out, (uint16_t)m_ip_hlen);
        memcpy(out + 10, &c, 2);
    } else {
        // The IPv6 payload length leaves out the 40-byte fixed header.
        bo_write_be16(out + 4, (uint16_t)(seg - 40));
    }
    uint8_t *tcp = out + m_ip_hlen;
    // Each segment's sequence number advances by the payload bytes before it.
    bo_write_be32(tcp + 4, bo_read_be32(tcp + 4) + (uint32_t)(i * m_mss));
    // CWR stays on the first segment only, and FIN and PSH stay on the last segment only.
    if (i > 0)
        tcp[13] &= (uint8_t)~kCwr;
    if (i < m_count - 1)
        tcp[13] &= (uint8_t) ~(kFin | kPsh);
    return seg;
}

TunGather::TunGather(WriteFn write, void *user, AcquireFn acquire)
    : m_write(write), m_user(user), m_acquire(acquire), m_own(acquire ? 0 : (size_t)(kVnetLen + kMaxPacket))
{
    if (!acquire)
        m_frame = m_own.data();
}

bool TunGather::Joins(const uint8_t *pkt, int len) const
{
    // A run closed by PSH or by a short segment takes no more packets.
    if (m_closed)
        return false;
    const uint8_t *first = m_frame + kVnetLen;
    bool v4;
    int iphl, thl;
    if (!tcp_headers(pkt, len, &v4, &iphl, &thl) || v4 != m_v4 || iphl + thl != m_hdr_len || iphl != m_ip_hlen) {
        return false;
    }
    int payload = len - m_hdr_len;
    // Each joining payload may be at most the first segment's size, and the run must stay within
    // 65535 bytes so that its length fits the IP header.
    if (payload <= 0 || payload > m_mss || m_len + payload > kMaxPacket)
        return false;
    if (v4) {
        // Everything but length, identification and checksum; the
        // identifications must count up as the kernel would count them.
        if (bo_read_be16(pkt + 2) != len || memcmp(pkt, first, 2) != 0 || memcmp(pkt + 6, first + 6, 4) != 0 ||
            memcmp(pkt + 12, first + 12, (size_t)iphl - 12) != 0 ||
            bo_read_be16(pkt + 4) != (uint16_t)(m_last_id + 1)) {
            return false;
        }
    } else if (bo_read_be16(pkt + 4) != len - 40 || memcmp(pkt, first, 4) != 0 || memcmp(pkt + 6, first + 6, 34) != 0) {
        return false;
    }
    const uint8_t *t = pkt + iphl, *ft = first + iphl;
    // Ports, acknowledgement, offset, window, urgent pointer and options
    // the same; the sequence number following on; flags ACK and at most PSH.
    return bo_read_be32(t + 4) == m_next_seq && memcmp(t, ft, 4) == 0 && memcmp(t + 8, ft + 8, 5) == 0 &&
           (t[13] & ~kPsh) == kAck && memcmp(t + 14, ft + 14, 2) == 0 && memcmp(t + 18, ft + 18, (size_t)thl - 18) == 0;
}

void TunGather::Begin(const uint8_t *pkt, int len)
{
    if (!m_frame)
        m_frame = m_acquire(m_user);
    memset(m_frame, 0, (size_t)kVnetLen);
    memcpy(m_frame + kVnetLen, pkt, (size_t)len);
    m_len = len;
    m_count = 1;
}

void TunGather::Add(const uint8_t *pkt, int len)
{
    if (len <= 0 || len > kMaxPacket)
        return;
    if (m_count > 0 && Joins(pkt, len)) {
        int payload = len - m_hdr_len;
        // Only the payload is appended; the first packet's headers remain the run's headers.
        memcpy(m_frame + kVnetLen + m_len, pkt + m_hdr_len, (size_t)payload);
        m_len += payload;
        m_count++;
        m_next_seq += (uint32_t)payload;
        if (m_v4)
            m_last_id = bo_read_be16(pkt + 4);
        const uint8_t flags = pkt[m_ip_hlen + TCP_FLAGS_OFFSET];
        if (flags & kPsh)
            m_frame[kVnetLen + m_ip_hlen + TCP_FLAGS_OFFSET] |= kPsh;
        // A segment shorter than the MSS can only come last, since the kernel cuts the run at
        // gso_size. For example, with an MSS of 1448 a 1000-byte payload closes the run.
        m_closed = (flags & kPsh) || payload < m_mss;
        return;
    }
    Flush();
    // The new packet is copied in as a run of one before it is checked. A packet that cannot start
    // a run is therefore still written through the same frame.
    Begin(pkt, len);
    int thl;
    if (!tcp_headers(pkt, len, &m_v4, &m_ip_hlen, &thl) || (pkt[m_ip_hlen + TCP_FLAGS_OFFSET] & ~kPsh) != kAck ||
        len - m_ip_hlen - thl <= 0 || (m_v4 && bo_read_be16(pkt + 2) != len) ||
        (!m_v4 && bo_read_be16(pkt + 4) != len - 40)) {
        Flush();  // not a data segment that can start a run: written alone
        return;
    }
    m_hdr_len = m_ip_hlen + thl;
    // The first packet's payload size becomes the run's MSS, the size the kernel will cut segments
    // at.
    m_mss = len - m_hdr_len;
    m_next_seq = bo_read_be32(pkt + m_ip_hlen + 4) + (uint32_t)m_mss;
    m_last_id = m_v4 ? bo_read_be16(pkt + 4) : 0;
    m_closed = (pkt[m_ip_hlen + TCP_FLAGS_OFFSET] & kPsh) != 0;
}

bool TunGather::Flush()
{
    if (m_count == 0)
        return false;
    uint8_t *pkt = m_frame + kVnetLen;
    // A run of one goes out as it came, with the zeroed virtio header that Begin wrote.
    if (m_count > 1) {
        if (m_v4) {
            bo_write_be16(pkt + 2, (uint16_t)m_len);
            memset(pkt + 10, 0, 2);
            uint16_t c = inet_chksum(pkt, (uint16_t)m_ip_hlen);
            memcpy(pkt + 10, &c, 2);
        } else {
            bo_write_be16(pkt + 4, (uint16_t)(m_len - 40));
        }
        // The kernel finishes each segment's checksum from the partial sum.
        uint16_t partial = pseudo_sum(pkt, m_v4, (uint32_t)(m_len - m_ip_hlen));
        memcpy(pkt + m_ip_hlen + TCP_CHECKSUM_OFFSET, &partial, 2);
        VnetHeader h{};
        h.flags = VNET_F_NEEDS_CSUM;
        h.gso_type = m_v4 ? VNET_GSO_TCPV4 : VNET_GSO_TCPV6;
        h.hdr_len = (uint16_t)m_hdr_len;
        h.gso_size = (uint16_t)m_mss;
        h.csum_start = (uint16_t)m_ip_hlen;
        // 16 is the checksum's offset within the TCP header, counted from csum_start.
        h.csum_offset = 16;
        memcpy(m_frame, &h, sizeof h);
    }
    m_count = 0;
    uint8_t *frame = m_frame;
    if (m_acquire)
        m_frame = nullptr;  // the sink keeps it
    // The length passed to the sink includes the virtio header.
    m_write(m_user, frame, kVnetLen + m_len);
    return true;
}
