// The udpgw frame format, shared by the engine's client and the relay's
// server. A stream carries frames: a little-endian 16-bit length L, then a
// packet of L bytes = header (flags, connection id) + address + data.
// The address is 4+2 bytes, or 16+2 with UDPGW_CLIENT_FLAG_IPV6, network
// order; a keep-alive packet carries no address and no data.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "engine/base/ByteOrder.h"
#include "engine/system/BAddr.h"

#define UDPGW_CLIENT_FLAG_KEEPALIVE (1 << 0)
#define UDPGW_CLIENT_FLAG_REBIND (1 << 1)
#define UDPGW_CLIENT_FLAG_DNS (1 << 2)
#define UDPGW_CLIENT_FLAG_IPV6 (1 << 3)
// Never written by the engine; the relay holds a flow opened with it.
#define UDPGW_CLIENT_FLAG_HELD (1 << 4)

#pragma pack(push, 1)
struct udpgw_header {
    uint8_t flags;
    uint16_t conid;  // little-endian on the wire
};
struct udpgw_addr_ipv4 {
    uint32_t addr_ip;    // network order
    uint16_t addr_port;  // network order
};
struct udpgw_addr_ipv6 {
    uint8_t addr_ip[16];
    uint16_t addr_port;  // network order
};
#pragma pack(pop)

static_assert(sizeof(udpgw_header) == 3, "udpgw header is 3 bytes");
static_assert(sizeof(udpgw_addr_ipv4) == 6, "udpgw IPv4 address is 6 bytes");
static_assert(sizeof(udpgw_addr_ipv6) == 18, "udpgw IPv6 address is 18 bytes");

// Length prefix of every frame on the stream (PacketProto framing).
#define UDPGW_FRAME_PREFIX_LEN 2
// The keep-alive frame, prefix included: length 3, flags 0x01, conid 0.
#define UDPGW_KEEPALIVE_FRAME_LEN 5
static const uint8_t udpgw_keepalive_frame[UDPGW_KEEPALIVE_FRAME_LEN] = {0x03, 0x00, 0x01, 0x00, 0x00};

// Largest udpgw packet L for a datagram MTU: header + the larger (IPv6)
// address. Returns -1 when the sum overflows an int.
static constexpr int udpgw_compute_mtu(int dgram_mtu)
{
    int extra = (int)(sizeof(udpgw_header) + sizeof(udpgw_addr_ipv6));
    if (dgram_mtu < 0 || dgram_mtu > 0x7fffffff - extra) {
        return -1;
    }
    return dgram_mtu + extra;
}

// The largest datagram the engine carries behind a device of this MTU:
// the IPv4 and UDP headers come off; 0 when nothing is left.
static constexpr int udpgw_device_udp_mtu(int device_mtu) { return device_mtu > 28 ? device_mtu - 28 : 0; }

// The largest packet the engine reads behind a device of this MTU (-1 on
// overflow). It ends the whole stream, every flow with it, on a longer
// packet, so a server drops a reply that would need more. Constant for a
// constant MTU: a server's default limit is then set before any code runs.
static constexpr int udpgw_engine_max_packet(int device_mtu)
{
    return udpgw_compute_mtu(udpgw_device_udp_mtu(device_mtu));
}

// The kernel's MTU for a new TUN device: what a server assumes of the
// engine until it is told the engine's own limit.
#define UDPGW_DEFAULT_DEVICE_MTU 1500

// Where the address starts in a frame (length prefix included).
#define UDPGW_FRAME_ADDR_OFFSET ((int)(UDPGW_FRAME_PREFIX_LEN + sizeof(udpgw_header)))

// Bytes of the address that a packet with these flags carries.
static inline int udpgw_addr_len(uint8_t flags)
{
    return (flags & UDPGW_CLIENT_FLAG_IPV6) ? (int)sizeof(udpgw_addr_ipv6) : (int)sizeof(udpgw_addr_ipv4);
}

// One packet read: data points into the packet it was read from.
struct udpgw_packet {
    uint8_t flags;
    uint16_t conid;  // host order
    BAddr addr;
    const uint8_t *data;
    int data_len;
};

#define UDPGW_READ_OK 0
#define UDPGW_READ_NO_HEADER (-1)
#define UDPGW_READ_NO_ADDRESS (-2)

// Reads a packet (the len bytes after the length prefix). Keep-alive packets
// carry no address, so a caller that may see them checks the flags first.
static inline int udpgw_read_packet(const uint8_t *packet, int len, struct udpgw_packet *out)
{
    if (len < (int)sizeof(udpgw_header)) {
        return UDPGW_READ_NO_HEADER;
    }
    out->flags = packet[0];
    out->conid = bo_read_le16(packet + 1);
    const uint8_t *addr = packet + sizeof(udpgw_header);
    int rest = len - (int)sizeof(udpgw_header);
    int addr_len = udpgw_addr_len(out->flags);
    if (rest < addr_len) {
        return UDPGW_READ_NO_ADDRESS;
    }
    uint16_t port;
    if (out->flags & UDPGW_CLIENT_FLAG_IPV6) {
        memcpy(&port, addr + offsetof(udpgw_addr_ipv6, addr_port), sizeof port);
        BAddr_InitIPv6(&out->addr, addr, port);
    } else {
        uint32_t ip;
        memcpy(&ip, addr + offsetof(udpgw_addr_ipv4, addr_ip), sizeof ip);
        memcpy(&port, addr + offsetof(udpgw_addr_ipv4, addr_port), sizeof port);
        BAddr_InitIPv4(&out->addr, ip, port);
    }
    out->data = addr + addr_len;
    out->data_len = rest - addr_len;
    return UDPGW_READ_OK;
}

// Writes a packet's header and address (the IPv6 flag follows the address)
// and returns the bytes written; the data goes right after them.
static inline int udpgw_write_packet_head(uint8_t *out, uint8_t flags, uint16_t conid, const BAddr *addr)
{
    if (addr->type == BADDR_TYPE_IPV6) {
        flags |= UDPGW_CLIENT_FLAG_IPV6;
    } else {
        flags &= (uint8_t)~UDPGW_CLIENT_FLAG_IPV6;
    }
    out[0] = flags;
    bo_write_le16(out + 1, conid);
    uint8_t *a = out + sizeof(udpgw_header);
    if (addr->type == BADDR_TYPE_IPV6) {
        memcpy(a + offsetof(udpgw_addr_ipv6, addr_ip), addr->ipv6.ip, 16);
        memcpy(a + offsetof(udpgw_addr_ipv6, addr_port), &addr->ipv6.port, 2);
    } else {
        memcpy(a + offsetof(udpgw_addr_ipv4, addr_ip), &addr->ipv4.ip, 4);
        memcpy(a + offsetof(udpgw_addr_ipv4, addr_port), &addr->ipv4.port, 2);
    }
    return (int)sizeof(udpgw_header) + udpgw_addr_len(flags);
}

// Writes the length prefix and header in front of an address and data that
// already sit at UDPGW_FRAME_ADDR_OFFSET; total counts the whole frame.
static inline void udpgw_write_frame_head(uint8_t *frame, int total, uint8_t flags, uint16_t conid)
{
    bo_write_le16(frame, (uint16_t)(total - UDPGW_FRAME_PREFIX_LEN));
    frame[UDPGW_FRAME_PREFIX_LEN] = flags;
    bo_write_le16(frame + UDPGW_FRAME_PREFIX_LEN + 1, conid);
}
