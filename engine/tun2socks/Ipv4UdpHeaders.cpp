// IPv4 and UDP header checks, checksums and the reply builder.
#include "engine/tun2socks/Ipv4UdpHeaders.h"

#include <string.h>

#include "engine/base/ByteOrder.h"
#include "engine/tcpip/inet_chksum.h"

namespace {

// Carries are folded until none remain, because one fold can carry again: 0x1ffff becomes 0x10000,
// then 0x0001, which is inverted to 0xfffe.
uint16_t fold_and_invert(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xffffu) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

}  // namespace

// Succeeds only for version 4, a header within the buffer and a total length between the header
// length and the buffer length. Bytes past the total length, such as link padding, are left out of
// the payload.
int ipv4_check(const uint8_t *data, int data_len, const uint8_t **out_payload, int *out_payload_len)
{
    if (data_len < IPV4_MIN_HEADER_LEN || ip_version(data) != IP_VERSION_4) {
        return 0;
    }
    int header_len = ipv4_header_len(data);
    if (header_len < IPV4_MIN_HEADER_LEN || header_len > data_len) {
        return 0;
    }
    int total_len = bo_read_be16(data + IPV4_TOTAL_LEN_OFFSET);
    if (total_len < header_len || total_len > data_len) {
        return 0;
    }
    uint16_t stored;
    // Bytes 10 and 11 hold the header checksum; they are compared as stored, without byte
    // swapping.
    memcpy(&stored, data + 10, 2);
    if (ipv4_header_checksum(data, header_len) != stored) {
        return 0;
    }
    *out_payload = data + header_len;
    *out_payload_len = total_len - header_len;
    return 1;
}

// The UDP length field, not data_len, bounds the data, so bytes past it are ignored; a length
// below 8 fails.
int udp_check(const uint8_t *data, int data_len, const uint8_t **out_data, int *out_data_len)
{
    if (data_len < 8) {
        return 0;
    }
    int udp_len = bo_read_be16(data + 4);
    if (udp_len < 8 || udp_len > data_len) {
        return 0;
    }
    *out_data = data + 8;
    *out_data_len = udp_len - 8;
    return 1;
}

uint16_t ipv4_header_checksum(const uint8_t *ip_header, int header_len)
{
    // The checksum field at bytes 10 and 11 is skipped, so the same sum serves to verify a
    // received header and to fill in a new one.
    uint32_t sum = inet_chksum_sum(ip_header, 10);
    sum += inet_chksum_sum(ip_header + 12, (size_t)header_len - 12);
    return fold_and_invert(sum);
}

uint16_t udp_checksum_ipv4(const uint8_t *udp, int udp_len, uint32_t src_ip, uint32_t dst_ip)
{
    uint8_t pseudo[12];
    // Addresses are copied as stored, in network order, so the pseudo-header matches the wire
    // layout; 17 is the UDP protocol number.
    memcpy(pseudo, &src_ip, 4);
    memcpy(pseudo + 4, &dst_ip, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    bo_write_be16(pseudo + 10, (uint16_t)udp_len);
    // The checksum field counts as 0: sum the header around it.
    uint32_t sum = inet_chksum_sum(pseudo, sizeof(pseudo));
    // Sums ports and length (bytes 0 to 5) and skips the checksum field at bytes 6 and 7.
    sum += inet_chksum_sum(udp, 6);
    if (udp_len > 8) {
        sum += inet_chksum_sum(udp + 8, (size_t)udp_len - 8);
    }
    uint16_t result = fold_and_invert(sum);
    // A computed 0 is sent as 0xffff, because 0 in a UDP header means no checksum.
    return result == 0 ? 0xffff : result;
}

int ipv4_udp_parse(const uint8_t *packet, int packet_len, ipv4_udp_datagram *out)
{
    // The minimum-length test comes first, so the protocol byte is only read inside the buffer.
    if (packet_len < IPV4_MIN_HEADER_LEN || packet[IPV4_PROTOCOL_OFFSET] != IP_PROTO_UDP) {
        return 0;
    }
    const uint8_t *ip_payload;
    int ip_payload_len;
    if (!ipv4_check(packet, packet_len, &ip_payload, &ip_payload_len)) {
        return 0;
    }
    // A later fragment starts with payload bytes, not a UDP header; taking it
    // for a datagram would send garbage to a made-up destination. A first
    // fragment would pass only part of the data on.
    if (ipv4_is_fragment(packet)) {
        return 0;
    }
    const uint8_t *data;
    int data_len;
    if (!udp_check(ip_payload, ip_payload_len, &data, &data_len)) {
        return 0;
    }
    memcpy(&out->src_ip, packet + 12, 4);
    memcpy(&out->dst_ip, packet + 16, 4);
    uint16_t stored_sum;
    memcpy(&stored_sum, ip_payload + 6, 2);
    // data_len + 8 is the UDP length field, so the checksum covers the same bytes the header
    // declares.
    if (udp_checksum_ipv4(ip_payload, data_len + 8, out->src_ip, out->dst_ip) != stored_sum) {
        return 0;
    }
    memcpy(&out->src_port, ip_payload, 2);
    memcpy(&out->dst_port, ip_payload + 2, 2);
    out->data = data;
    out->data_len = data_len;
    return 1;
}

int ipv4_udp_build(uint8_t *out, const BAddr *src, const BAddr *dst, const uint8_t *data, int data_len)
{
    uint8_t *ip = out;
    // The header is a fixed 20 bytes with no options: 0x45 is version 4 with a length of 5 words.
    uint8_t *udp = out + 20;
    ip[0] = 0x45;
    ip[1] = 0;
    bo_write_be16(ip + 2, (uint16_t)(IPV4_UDP_HEADERS_LEN + data_len));
    // Identification, flags and fragment offset are all zero; TTL is 64. The checksum bytes need
    // no clearing first because ipv4_header_checksum skips them.
    bo_write_be16(ip + 4, 0);
    bo_write_be16(ip + 6, 0);
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, &src->ipv4.ip, 4);
    memcpy(ip + 16, &dst->ipv4.ip, 4);
    uint16_t ip_sum = ipv4_header_checksum(ip, 20);
    memcpy(ip + 10, &ip_sum, 2);

    memcpy(udp, &src->ipv4.port, 2);
    memcpy(udp + 2, &dst->ipv4.port, 2);
    bo_write_be16(udp + 4, (uint16_t)(8 + data_len));
    if (data_len > 0) {
        // memmove lets the payload source overlap the output buffer.
        memmove(udp + 8, data, (size_t)data_len);
    }
    // The checksum is computed only after the payload is in place, because it covers the data.
    uint16_t udp_sum = udp_checksum_ipv4(udp, 8 + data_len, src->ipv4.ip, dst->ipv4.ip);
    memcpy(udp + 6, &udp_sum, 2);
    // The returned length equals the total-length field written into the IP header.
    return IPV4_UDP_HEADERS_LEN + data_len;
}
