// Multi-segment TCP packets of an offloading TUN (virtio-net header in
// front of each packet).
//
// TunSplit takes one packet read from the device and hands out the exact
// segments the kernel would have produced without offloads: one per
// gso_size bytes of payload, IPv4 identifications counting up, sequence
// numbers advancing, CWR on the first and FIN/PSH on the last segment only,
// IPv4 header checksums complete. A TCP checksum the kernel left partial is
// left so and the segment reported as vouched for (Vouched): such a packet
// was made on this machine and never crossed a wire, so the stack may take
// it unverified instead of having its checksum computed here and checked
// there. Other partial checksums (UDP) are completed.
//
// TunGather takes the packets the engine writes and joins consecutive TCP
// segments of one flow into one multi-segment packet whose segments are
// exactly the packets given: same order, same headers apart from what the
// kernel derives per segment. Anything else is written alone, after the
// run before it. The owner flushes at the end of each reactor pass.
//
// Both work in buffers of their own, allocate nothing per packet and touch
// no descriptor: the gatherer hands finished frames to its write function.
#pragma once

#include <stdint.h>

#include <vector>

// The virtio-net header a TUN with IFF_VNET_HDR puts in front of each
// packet (host byte order). The kernel's own header cannot be included from
// C++ (a member there is named `class`), so its layout is restated here.
struct VnetHeader {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10, "virtio-net header layout");
enum : uint8_t {
    VNET_F_NEEDS_CSUM = 1,
    VNET_GSO_NONE = 0,
    VNET_GSO_TCPV4 = 1,
    VNET_GSO_UDP = 3,
    VNET_GSO_TCPV6 = 4,
    VNET_GSO_UDP_L4 = 5,
    VNET_GSO_ECN = 0x80,
};

class TunSplit {
public:
    // frame: virtio-net header then the IP packet. Returns false when the
    // packet cannot be handed out (malformed, or a kind of segmentation the
    // device was never allowed to use); it is then dropped.
    bool Start(const uint8_t *frame, int len);
    // Copies the next segment into out (room for cap bytes) and returns its
    // length; 0 when there is none left; -1 when it does not fit (dropped).
    int Next(uint8_t *out, int cap);
    // For a device that hands out no multi-segment packets, read straight
    // into the receiver's buffer behind a separate header: takes the packet
    // where it lies, finishing a partial checksum in place as Next would.
    // False when it cannot be handed out (it is then dropped).
    bool TakeInPlace(const uint8_t *vnet, uint8_t *pkt, int len);
    bool HasMore() const { return m_next < m_count; }
    // Whether the kernel vouched for the TCP checksum of the segments of
    // this packet (it left the checksum to us).
    bool Vouched() const { return m_vouched; }

private:
    bool Partial(const VnetHeader &h, const uint8_t *pkt, int len);

    const uint8_t *m_pkt = nullptr;
    int m_len = 0;
    int m_ip_hlen = 0;  // 0: the packet is handed out whole
    int m_hdr_len = 0;  // IP + TCP headers
    int m_mss = 0;
    int m_count = 0;
    int m_next = 0;
    int m_csum_start = -1;  // a whole packet's partial checksum to finish
    int m_csum_offset = 0;
    bool m_v4 = true;
    bool m_vouched = false;
};

class TunGather {
public:
    typedef void (*WriteFn)(void *user, const uint8_t *frame, int len);
    // Where a sink that keeps the frames it is given (a writer thread) has
    // the next frame built: a buffer of 10 + 65535 bytes, handed back with
    // the write. Without one, every frame is built in the gatherer's own
    // buffer, which must be free again when the write function returns.
    typedef uint8_t *(*AcquireFn)(void *user);

    TunGather(WriteFn write, void *user, AcquireFn acquire = nullptr);
    // One IP packet, complete as the stack made it. Written at once unless
    // it may be joined with what follows.
    void Add(const uint8_t *pkt, int len);
    // Writes the run held, if any. Returns true when something was written.
    bool Flush();
    bool Pending() const { return m_count > 0; }

private:
    bool Joins(const uint8_t *pkt, int len) const;
    void Begin(const uint8_t *pkt, int len);

    WriteFn m_write;
    void *m_user;
    AcquireFn m_acquire;
    std::vector<uint8_t> m_own;  // the frame buffer when there is no acquire function
    uint8_t *m_frame = nullptr;  // virtio header, then the run; null between runs when acquired
    int m_len = 0;               // of the run's IP packet
    int m_count = 0;             // segments in the run
    int m_ip_hlen = 0;
    int m_hdr_len = 0;
    int m_mss = 0;  // payload of the first segment
    uint32_t m_next_seq = 0;
    uint16_t m_last_id = 0;
    bool m_closed = false;  // PSH or a short segment ends the run
    bool m_v4 = true;
};
