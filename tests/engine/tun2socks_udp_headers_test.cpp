// The engine's IPv4/UDP path: which device packets count as whole UDP
// datagrams for udpgw, and the reply packets written back to the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "engine/tun2socks/Ipv4UdpHeaders.h"

namespace {

// One's-complement sum of big-endian words, folded: a receiver's check
// gives 0xFFFF over a header or datagram whose checksum is right.
uint16_t ones_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // Adds the bytes as big-endian 16-bit words; an odd last byte counts as the high byte of a
    // word whose low byte is zero.
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += bo_read_be16(p + i);
    }
    if (n % 2) {
        sum += (uint32_t)p[n - 1] << 8;
    }
    // Folds carries back in until the sum fits 16 bits, as one's-complement addition requires.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return (uint16_t)sum;
}

// Sums a pseudo-header (addresses from IPv4 bytes 12 to 19, a zero, protocol 17, UDP length) and
// then UDP header and data; UDP is read from offset 20, so it assumes a 20-byte IPv4 header.
uint16_t verify_udp(const uint8_t* packet) {
    int udp_len = bo_read_be16(packet + 24);
    uint8_t pseudo[12] = {};
    memcpy(pseudo, packet + 12, 8);
    pseudo[9] = 17;
    bo_write_be16(pseudo + 10, (uint16_t)udp_len);
    return ones_sum(packet + 20, (size_t)udp_len, ones_sum(pseudo, sizeof(pseudo)));
}

BAddr addr(const char* ip, uint16_t port) {
    BAddr a;
    BAddr_InitIPv4(&a, inet_addr(ip), htons(port));
    return a;
}

std::vector<uint8_t> build(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> packet(IPV4_UDP_HEADERS_LEN + data.size());
    BAddr src = addr("10.198.75.60", 40000), dst = addr("192.0.2.7", 53);
    int len = ipv4_udp_build(packet.data(), &src, &dst, data.data(), (int)data.size());
    EXPECT_EQ(len, (int)packet.size());
    return packet;
}

// After a header edit a new header checksum is written, so the case fails for the edit alone and
// not for a stale checksum.
void refresh_ip_checksum(std::vector<uint8_t>& p) {
    uint16_t sum = ipv4_header_checksum(p.data(), 20);
    memcpy(&p[10], &sum, 2);
}

TEST(Tun2SocksUdpHeaders, ReplyPacketIsWellFormedAndParsesBack) {
    std::vector<uint8_t> data = {'a', 'n', 's', 'w', 'e', 'r', '!'};  // odd length: padded in the sum
    std::vector<uint8_t> p = build(data);
    // 0x45 means version 4 with a five-word, 20-byte header; then TTL 64 and protocol 17, UDP.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(bo_read_be16(&p[2]), p.size());
    EXPECT_EQ(bo_read_be16(&p[4]), 0);  // identification
    EXPECT_EQ(bo_read_be16(&p[6]), 0);  // no fragment flags
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(ones_sum(p.data(), 20), 0xffff);
    EXPECT_EQ(bo_read_be16(&p[24]), 8 + data.size());
    EXPECT_EQ(verify_udp(p.data()), 0xffff);

    ipv4_udp_datagram d;
    ASSERT_EQ(ipv4_udp_parse(p.data(), (int)p.size(), &d), 1);
    EXPECT_EQ(d.src_ip, inet_addr("10.198.75.60"));
    EXPECT_EQ(d.dst_ip, inet_addr("192.0.2.7"));
    EXPECT_EQ(d.src_port, htons(40000));
    EXPECT_EQ(d.dst_port, htons(53));
    ASSERT_EQ(d.data_len, (int)data.size());
    EXPECT_EQ(memcmp(d.data, data.data(), data.size()), 0);
}

TEST(Tun2SocksUdpHeaders, ChecksumThatSumsToZeroIsWrittenAsAllOnes) {
    // With two data bytes equal to the checksum of a zero payload, the sum
    // becomes 0xFFFF and the complement 0, which on the wire means "none".
    std::vector<uint8_t> zero = build({0, 0});
    std::vector<uint8_t> p = build({zero[26], zero[27]});
    // Offset 26 is the UDP checksum field, 20 bytes of IPv4 header plus 6.
    EXPECT_EQ(p[26], 0xff);
    EXPECT_EQ(p[27], 0xff);
    ipv4_udp_datagram d;
    EXPECT_EQ(ipv4_udp_parse(p.data(), (int)p.size(), &d), 1);
}

TEST(Tun2SocksUdpHeaders, EmptyDatagramIsTaken) {
    // 28 bytes of headers only; the parser accepts it with no data.
    std::vector<uint8_t> p = build({});
    ipv4_udp_datagram d;
    ASSERT_EQ(ipv4_udp_parse(p.data(), (int)p.size(), &d), 1);
    EXPECT_EQ(d.data_len, 0);
}

TEST(Tun2SocksUdpHeaders, BytesPastTotalLengthAreIgnored) {
    std::vector<uint8_t> p = build({1, 2, 3, 4});
    // Total length still counts 4 data bytes, so the parser reads 4 and ignores the 3 extra.
    p.insert(p.end(), {9, 9, 9});
    ipv4_udp_datagram d;
    ASSERT_EQ(ipv4_udp_parse(p.data(), (int)p.size(), &d), 1);
    EXPECT_EQ(d.data_len, 4);
}

TEST(Tun2SocksUdpHeaders, PacketsThatAreNotAWholeCheckedDatagramAreRefused) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Each case damages a new 34-byte packet (20 IPv4, 8 UDP, 6 data); cases that edit the IPv4
    // header recompute its checksum so only the named defect remains.
    const Case cases[] = {
        {"more fragments set",
         [](auto& p) {
             // Bytes 6 and 7 hold flags and fragment offset; 0x20 in byte 6 is the more-fragments
             // bit.
             p[6] = 0x20;
             refresh_ip_checksum(p);
         }},
        {"later fragment",
         [](auto& p) {
             // Offset 3, in 8-byte units, marks a later fragment though more-fragments is clear.
             bo_write_be16(&p[6], 0x0003);
             refresh_ip_checksum(p);
         }},
        {"later fragment, last",
         [](auto& p) {
             // Offset 256 with more-fragments clear: the last piece of a split datagram, still not
             // whole.
             bo_write_be16(&p[6], 0x0100);
             refresh_ip_checksum(p);
         }},
        {"no UDP checksum", [](auto& p) { p[26] = p[27] = 0; }},
        {"UDP checksum wrong", [](auto& p) { p[27] ^= 1; }},
        {"data changed", [](auto& p) { p[30] ^= 0x40; }},
        {"UDP length past IPv4 payload", [](auto& p) { bo_write_be16(&p[24], (uint16_t)(p.size() - 19)); }},
        {"UDP length under 8", [](auto& p) { bo_write_be16(&p[24], 7); }},
        {"IPv4 header checksum wrong", [](auto& p) { p[11] ^= 1; }},
        {"total length past packet",
         [](auto& p) {
             // One byte more than the packet holds.
             bo_write_be16(&p[2], (uint16_t)(p.size() + 1));
             refresh_ip_checksum(p);
         }},
        {"total length under header",
         [](auto& p) {
             // 19 is below the 20-byte header.
             bo_write_be16(&p[2], 19);
             refresh_ip_checksum(p);
         }},
        {"header length under 20", [](auto& p) { p[0] = 0x44; }},
        {"header length past packet",
         [](auto& p) {
             p.resize(40);
             // Header length 15 claims a 60-byte header in a 40-byte packet.
             p[0] = 0x4f;
         }},
        {"protocol TCP",
         [](auto& p) {
             p[9] = 6;
             refresh_ip_checksum(p);
         }},
        {"version 6", [](auto& p) { p[0] = 0x65; }},
        {"shorter than an IPv4 header", [](auto& p) { p.resize(19); }},
        {"no room for the UDP header",
         [](auto& p) {
             // 27 bytes leave 7 after the IPv4 header, one short of the 8-byte UDP header, though
             // total length agrees.
             p.resize(27);
             bo_write_be16(&p[2], 27);
             refresh_ip_checksum(p);
         }},
    };
    // Each case builds its own packet, so damage never carries over to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = build({'q', 'u', 'e', 'r', 'y', '!'});
        c.damage(p);
        ipv4_udp_datagram d;
        EXPECT_EQ(ipv4_udp_parse(p.data(), (int)p.size(), &d), 0);
    }
}

}  // namespace
