// The udpgw packet codec both sides use: what a packet reads as, and that
// what is written reads back the same.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "engine/udpgw/udpgw_proto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// inet_pton writes network byte order, which is how the packet bytes hold the address; the port is
// converted with htons to match.
BAddr V4(const char* ip, uint16_t port) {
    BAddr a;
    uint32_t n;
    inet_pton(AF_INET, ip, &n);
    BAddr_InitIPv4(&a, n, htons(port));
    return a;
}

BAddr V6(const char* ip, uint16_t port) {
    BAddr a;
    uint8_t n[16];
    inet_pton(AF_INET6, ip, n);
    BAddr_InitIPv6(&a, n, htons(port));
    return a;
}

// A packet is a 3-byte head (flags, then conid little-endian: 0x34 0x12 is 0x1234), an address of
// 4 bytes, or 16 with flag 0x08, and a big-endian port (0x00 0x35 is 53); every byte after that is
// data.
TEST(UdpgwProto, ReadsPackets) {
    struct Case {
        const char* name;
        Bytes packet;
        int result;
        uint8_t flags;
        uint16_t conid;
        BAddr addr;
        Bytes data;
    } cases[] = {
        {"ipv4 with data",
         {0x04, 0x34, 0x12, 10, 0, 0, 1, 0x00, 0x35, 'h', 'i'},
         UDPGW_READ_OK,
         UDPGW_CLIENT_FLAG_DNS,
         0x1234,
         V4("10.0.0.1", 53),
         {'h', 'i'}},
        {"ipv4 without data",
         {0x02, 0xff, 0xff, 1, 2, 3, 4, 0x1f, 0x90},
         UDPGW_READ_OK,
         UDPGW_CLIENT_FLAG_REBIND,
         0xffff,
         V4("1.2.3.4", 8080),
         {}},
        {"ipv6",
         {0x08, 0x01, 0x00, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x01, 0xbb, 'x'},
         UDPGW_READ_OK,
         UDPGW_CLIENT_FLAG_IPV6,
         1,
         V6("2001:db8::7", 443),
         {'x'}},
        {"empty", {}, UDPGW_READ_NO_HEADER, 0, 0, {}, {}},
        {"header cut", {0x00, 0x01}, UDPGW_READ_NO_HEADER, 0, 0, {}, {}},
        {"ipv4 address cut", {0x00, 0x01, 0x00, 10, 0, 0, 1, 0x00}, UDPGW_READ_NO_ADDRESS, 0, 0, {}, {}},
        // Six bytes after the header would do for IPv4 but not for IPv6.
        {"ipv6 address cut",
         {0x08, 0x01, 0x00, 10, 0, 0, 1, 0x00, 0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         UDPGW_READ_NO_ADDRESS,
         0,
         0,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        udpgw_packet p{};
        // Under 3 bytes gives NO_HEADER; a short address gives NO_ADDRESS, as in "ipv4 address
        // cut", whose 5 bytes after the head are one short of the 6 an IPv4 address needs.
        ASSERT_EQ(udpgw_read_packet(c.packet.data(), int(c.packet.size()), &p), c.result);
        if (c.result != UDPGW_READ_OK) continue;
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.conid, c.conid);
        EXPECT_TRUE(BAddr_Equal(&p.addr, &c.addr));
        EXPECT_EQ(Bytes(p.data, p.data + p.data_len), c.data);

        // Written again from what was read, the packet comes out the same.
        Bytes again(c.packet.size());
        // The head is 9 bytes for IPv4 (3 + 4 + 2) and 21 for IPv6 (3 + 16 + 2).
        int head = udpgw_write_packet_head(again.data(), p.flags, p.conid, &p.addr);
        EXPECT_EQ(head, int(c.packet.size() - c.data.size()));
        std::copy(c.data.begin(), c.data.end(), again.begin() + head);
        EXPECT_EQ(again, c.packet);
    }
}

// The IPV6 bit given by the caller is dropped for an IPv4 address and added for an IPv6 one, so
// the flags written always match the address family.
TEST(UdpgwProto, WriterTakesTheAddressFamilyFromTheAddress) {
    uint8_t out[32];
    BAddr v4 = V4("192.0.2.1", 7), v6 = V6("::1", 7);
    EXPECT_EQ(udpgw_write_packet_head(out, UDPGW_CLIENT_FLAG_IPV6, 2, &v4), 9);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(udpgw_write_packet_head(out, UDPGW_CLIENT_FLAG_DNS, 2, &v6), 21);
    EXPECT_EQ(out[0], UDPGW_CLIENT_FLAG_DNS | UDPGW_CLIENT_FLAG_IPV6);
}

TEST(UdpgwProto, FrameHeadGoesInFrontOfAnAddressInPlace) {
    // The first five bytes are room for the 2-byte length and the 3-byte packet head; address and
    // data are already in place.
    Bytes frame = {0, 0, 0, 0, 0, 192, 0, 2, 1, 0, 7, 'a', 'b'};
    udpgw_write_frame_head(frame.data(), int(frame.size()), 0, 0x0102);
    // Length 11 is the 13-byte buffer minus the length field itself; conid 0x0102 lands
    // little-endian as 02 01.
    EXPECT_EQ(frame, (Bytes{11, 0, 0, 0x02, 0x01, 192, 0, 2, 1, 0, 7, 'a', 'b'}));
}

}  // namespace
