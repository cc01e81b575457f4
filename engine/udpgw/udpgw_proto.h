// The udpgw frame format, shared by the engine's client and the relay's
// server. A stream carries frames: a little-endian 16-bit length L, then a
// packet of L bytes = header (flags, connection id) + address + data.
// The address is 4+2 bytes, or 16+2 with UDPGW_CLIENT_FLAG_IPV6, network
// order; a keep-alive packet carries no address and no data.
#pragma once

#include <stdint.h>

#include "engine/base/ByteOrder.h"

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
static inline int udpgw_compute_mtu(int dgram_mtu)
{
    int extra = (int)(sizeof(udpgw_header) + sizeof(udpgw_addr_ipv6));
    if (dgram_mtu < 0 || dgram_mtu > 0x7fffffff - extra) {
        return -1;
    }
    return dgram_mtu + extra;
}
