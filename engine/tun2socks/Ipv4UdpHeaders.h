// The IPv4 and UDP header routines of the engine's UDP path: checks that
// bound every read by the packet's length, the two checksums, and the
// builder of the reply packets written back to the device. Pure functions.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "engine/base/IpHeaders.h"
#include "engine/system/BAddr.h"

#define IPV4_UDP_HEADERS_LEN 28

// Checks an IPv4 header. On success gives the payload (total length minus
// header length bytes after the header; bytes past the total length are
// ignored) and returns 1.
int ipv4_check(const uint8_t *data, int data_len, const uint8_t **out_payload, int *out_payload_len);
// Checks a UDP header within an IPv4 payload; gives the datagram's data.
int udp_check(const uint8_t *data, int data_len, const uint8_t **out_data, int *out_data_len);
// Header checksum as it is stored (memory order), with the field taken as 0.
uint16_t ipv4_header_checksum(const uint8_t *ip_header, int header_len);
// UDP checksum over the IPv4 pseudo-header, the UDP header (field taken as
// 0) and the data; 0 is written as 0xFFFF. Addresses in network order.
uint16_t udp_checksum_ipv4(const uint8_t *udp, int udp_len, uint32_t src_ip, uint32_t dst_ip);
// A UDP datagram the device path may hand to udpgw, as found in an IPv4
// packet. Addresses and ports in network order; data points into the packet.
struct ipv4_udp_datagram {
    uint32_t src_ip;
    uint32_t dst_ip;
    uint16_t src_port;
    uint16_t dst_port;
    const uint8_t *data;
    int data_len;
};
// Takes an IPv4 packet apart as a whole UDP datagram: protocol 17, both
// headers check, not a fragment, and a checksum that verifies (so a datagram
// sent without one is refused). Returns 1 and fills out, else 0.
int ipv4_udp_parse(const uint8_t *packet, int packet_len, ipv4_udp_datagram *out);
// Writes an IPv4/UDP packet from src to dst carrying data into out (room for
// 28 + data_len bytes) and returns its length. TTL 64, identification 0, no
// fragment flags. Both addresses must be IPv4.
int ipv4_udp_build(uint8_t *out, const BAddr *src, const BAddr *dst, const uint8_t *data, int data_len);
