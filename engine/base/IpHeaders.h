// Where the fields of IPv4, IPv6 and TCP headers lie in a packet as read
// from or written to the device, for the device path's own look at packets
// (segment gathering and splitting, the lone-flow check, the UDP path). The
// stack keeps its own header structures. Callers check the lengths first.
#pragma once

#include <stdint.h>

#include "engine/base/ByteOrder.h"

#define IP_VERSION_4 4
#define IP_VERSION_6 6
#define IP_PROTO_TCP 6
#define IP_PROTO_UDP 17

#define IPV4_MIN_HEADER_LEN 20
#define IPV4_TOTAL_LEN_OFFSET 2
#define IPV4_ID_OFFSET 4
#define IPV4_FRAGMENT_OFFSET 6
#define IPV4_PROTOCOL_OFFSET 9
#define IPV4_ADDRESSES_OFFSET 12

#define IPV6_HEADER_LEN 40
#define IPV6_PAYLOAD_LEN_OFFSET 4
#define IPV6_NEXT_HEADER_OFFSET 6
#define IPV6_ADDRESSES_OFFSET 8

#define TCP_MIN_HEADER_LEN 20
#define TCP_SEQNO_OFFSET 4
#define TCP_FLAGS_OFFSET 13
#define TCP_CHECKSUM_OFFSET 16

static inline int ip_version(const uint8_t *ip) { return ip[0] >> 4; }
static inline int ipv4_header_len(const uint8_t *ip) { return (ip[0] & 0x0f) * 4; }
// Set more-fragments flag or a non-zero offset: the bytes are no whole datagram.
static inline int ipv4_is_fragment(const uint8_t *ip)
{
    return (bo_read_be16(ip + IPV4_FRAGMENT_OFFSET) & 0x3fff) != 0;
}
static inline int tcp_header_len(const uint8_t *tcp) { return (tcp[12] >> 4) * 4; }
