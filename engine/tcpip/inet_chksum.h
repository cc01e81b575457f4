// Byte order and the internet checksum (RFC 1071) shared by every layer.
//
// Sums are kept in "memory order": a 16-bit result stored into a header with
// a plain store lands in network order. Pieces of odd length shift the byte
// lanes of the pieces behind them; the chain sum swaps those sums back.
#pragma once
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/pbuf.h"

inline uint16_t tcpip_htons(uint16_t v) { return htons(v); }
inline uint16_t tcpip_ntohs(uint16_t v) { return ntohs(v); }
inline uint32_t tcpip_htonl(uint32_t v) { return htonl(v); }
inline uint32_t tcpip_ntohl(uint32_t v) { return ntohl(v); }

// One's-complement sum (not inverted) of a flat buffer, folded to 16 bits.
uint16_t inet_chksum_sum(const void *data, size_t len);
// Inverted checksum of a flat buffer (what goes into a header).
uint16_t inet_chksum(const void *data, uint16_t len);
// Inverted checksum over a whole pbuf chain.
uint16_t inet_chksum_pbuf(const pbuf *p);
// Inverted checksum over the IPv4 pseudo-header and the chain.
uint16_t inet_chksum_pseudo(const pbuf *p, const ip_addr &src, const ip_addr &dst, uint8_t proto, uint16_t proto_len);
// Inverted checksum over the IPv6 pseudo-header and the chain.
uint16_t ip6_chksum_pseudo(const pbuf *p, const ip_addr &src, const ip_addr &dst, uint8_t proto, uint32_t proto_len);
