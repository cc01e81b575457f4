// IPv6: TCP for any destination, echo for the interface's own address,
// parameter problems, and the router advertisement MTU.
#include "StackHarness.h"

namespace stacktest {
namespace {

// Adds own6_ as a preferred interface address. Also adds an IPv6 listener bound to the same
// interface name as the base IPv4 listener, which is accepted once per IP version. Accepted
// connections go to on_accept with the fixture as argument.
class Ip6 : public StackTest {
protected:
    void SetUp() override {
        StackTest::SetUp();
        nif_.ip6_addr[0] = own6_;
        nif_.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
        tcp_pcb* pcb = tcp_new_ip6();
        ASSERT_EQ(tcp_bind_to_netif(pcb, "ho0"), E_OK);
        tcp_pcb* l = tcp_listen(pcb);
        l->accept = on_accept;
        l->cb_arg = this;
    }
    TcpSpec syn() {
        TcpSpec t;
        t.sport = 40000;
        t.dport = 443;
        t.seq = 5;
        t.flags = TCP_SYN;
        return t;
    }
    // Builds an ICMPv6 message by prepending type, code 0 and a zero checksum. The checksum is
    // computed over source and destination (header bytes 8..39), length, next header 58, then the
    // body with an odd final byte padded by zero. Carries are folded and the result stored at ICMP
    // offset 2.
    Bytes icmp6(uint8_t type, const ip_addr& src, const ip_addr& dst, Bytes body) {
        body.insert(body.begin(), {type, 0, 0, 0});
        Bytes pkt = build_ip6(src, dst, 58, body);
        // Checksum over the pseudo-header, the way the peer computes it.
        uint32_t acc = 0;
        for (int i = 8; i < 40; i += 2) acc += static_cast<uint32_t>((pkt[i] << 8) | pkt[i + 1]);
        acc += static_cast<uint32_t>(body.size()) + 58;
        for (size_t i = 0; i < body.size(); i += 2) {
            acc += static_cast<uint32_t>((body[i] << 8) | (i + 1 < body.size() ? body[i + 1] : 0));
        }
        while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
        uint16_t c = static_cast<uint16_t>(~acc);
        pkt[42] = static_cast<uint8_t>(c >> 8);
        pkt[43] = static_cast<uint8_t>(c);
        return pkt;
    }
    ip_addr own6_ = ip6("fd00::1");
    ip_addr peer6_ = ip6("fd00::2");
};

TEST_F(Ip6, SynToAnyAddressReachesTcpButNotBehindExtensionHeaders) {
    ip_addr far = ip6("2001:db8::1");
    feed(build_tcp6(peer6_, far, syn()));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].v6);
    EXPECT_TRUE(out[0].checksums_ok);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_TRUE(ip_addr_eq(out[0].src6, far, true));
    EXPECT_EQ(out[0].ttl, 255);

    // The same SYN behind a hop-by-hop header.
    Bytes tcp_pkt = build_tcp6(peer6_, far, syn());
    // Hop-by-hop header: next header 6, length byte 0 (8 bytes), and a PadN option (type 1, length
    // 4) filling the rest. It is followed by the unchanged TCP segment, which must be dropped.
    Bytes body(8 + tcp_pkt.size() - 40, 0);
    body[0] = 6;  // next header TCP, one PadN option filling the 8 bytes
    body[2] = 1;
    body[3] = 4;
    std::copy(tcp_pkt.begin() + 40, tcp_pkt.end(), body.begin() + 8);
    feed(build_ip6(peer6_, far, 0, body));
    EXPECT_TRUE(take_out().empty());
}

TEST_F(Ip6, EchoToOwnAddressIsAnsweredNotToAllNodes) {
    feed(icmp6(128, peer6_, own6_, {0, 1, 0, 1, 'h', 'i'}));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].checksums_ok);
    EXPECT_EQ(out[0].payload[0], 129);
    EXPECT_TRUE(ip_addr_eq(out[0].src6, own6_, true));
    EXPECT_TRUE(ip_addr_eq(out[0].dst6, peer6_, true));
    feed(icmp6(128, peer6_, ip6("ff02::1"), {0, 1, 0, 1}));
    EXPECT_TRUE(take_out().empty());
}

// Next header 17 to own6_ draws a parameter problem (type 4) with code 1. The pointer in bytes
// 4..7 is 6, the next-header offset in the fixed header.
TEST_F(Ip6, UnknownNextHeaderDrawsParameterProblem) {
    feed(build_ip6(peer6_, own6_, 17, Bytes(12, 0)));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].checksums_ok);
    EXPECT_EQ(out[0].payload[0], 4);
    EXPECT_EQ(out[0].payload[1], 1);
    EXPECT_EQ(out[0].payload[7], 6);  // points at the next header field
}

TEST_F(Ip6, RouterAdvertisementMtuOptionSetsTheInterfaceMtu) {
    ip_addr router = ip6("fe80::1");
    for (uint32_t mtu : {1000u, 1400u}) {
        // RA body after the ICMP header: hop limit 64, flags, lifetime 30, reachable time,
        // retransmit timer. It is followed by an MTU option (type 5, length 1 = 8 bytes) carrying
        // the MTU in its last four bytes.
        Bytes ra = {64, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0};
        ra.insert(ra.end(), {5, 1, 0, 0, static_cast<uint8_t>(mtu >> 24), static_cast<uint8_t>(mtu >> 16),
                             static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)});
        feed(icmp6(134, router, ip6("ff02::1"), ra));
    }
    // 1000 is below the IPv6 minimum of 1280.
    EXPECT_EQ(nif_.mtu, 1400);  // 1000 is below the IPv6 minimum and was ignored
}

// Cut to 50 bytes, the payload length promises more than arrives. Cut to 30, the packet is shorter
// than the 40-byte fixed header. Neither may be answered.
TEST_F(Ip6, TruncatedPacketsAreDropped) {
    Bytes pkt = build_tcp6(peer6_, ip6("2001:db8::1"), syn());
    pkt.resize(50);  // payload length claims more
    feed(pkt);
    pkt.resize(30);  // not even a fixed header
    feed(pkt);
    EXPECT_TRUE(take_out().empty());
}

}  // namespace
}  // namespace stacktest
