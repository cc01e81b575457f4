// IPv4 input: what is taken, what is answered, what is dropped, and
// reassembly of fragments.
#include "StackHarness.h"

namespace stacktest {
namespace {

using Ip4 = StackTest;

TEST_F(Ip4, AnyDestinationTakesTcpOnlyOtherProtocolsAreDroppedSilently) {
    feed_tcp(seg(TCP_SYN, 0));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    Bytes udp = {0x30, 0x39, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 'a', 'b', 'c', 'd'};
    feed(build_ip4(client_ip_, server_ip_, 17, udp));
    EXPECT_TRUE(take_out().empty());
}

// A datagram of protocol 17 sent to the interface's own address is answered with ICMP destination
// unreachable, code 2 (protocol unreachable). The reply goes from own_ip_ back to the sender.
TEST_F(Ip4, UnknownProtocolToOwnAddressGetsProtocolUnreachable) {
    Bytes udp = {0x30, 0x39, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 'a', 'b', 'c', 'd'};
    Bytes pkt = build_ip4(client_ip_, own_ip_, 17, udp);
    feed(pkt);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    const Out& o = out[0];
    EXPECT_TRUE(o.checksums_ok);
    EXPECT_EQ(o.proto, 1);
    EXPECT_EQ(o.src, own_ip_);
    EXPECT_EQ(o.dst, client_ip_);
    // 36 bytes = the 8-byte ICMP header plus the quoted start of the offending datagram: its
    // 20-byte IP header and the first 8 bytes of its body, which are the 28 bytes compared below.
    ASSERT_EQ(o.payload.size(), 36u);
    EXPECT_EQ(o.payload[0], 3);
    EXPECT_EQ(o.payload[1], 2);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + 28, o.payload.begin() + 8));
}

// An echo request to own_ip_ comes back as an echo reply (type 0) with TTL 255. Copies sent to
// server_ip_, the subnet broadcast or the limited broadcast get nothing.
TEST_F(Ip4, EchoIsAnsweredOnlyForTheInterfaceAddress) {
    Bytes echo = build_icmp_echo(8, 0x1234, 7, {'p', 'i', 'n', 'g', '!'});
    feed(build_ip4(client_ip_, own_ip_, 1, echo));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    const Out& r = out[0];
    EXPECT_TRUE(r.checksums_ok);
    EXPECT_EQ(r.src, own_ip_);
    EXPECT_EQ(r.dst, client_ip_);
    EXPECT_EQ(r.ttl, 255);
    ASSERT_EQ(r.payload.size(), echo.size());
    EXPECT_EQ(r.payload[0], 0);
    // Comparison starts at byte 4 because type, code and checksum change in the reply; identifier,
    // sequence and data must come back unchanged.
    EXPECT_TRUE(std::equal(echo.begin() + 4, echo.end(), r.payload.begin() + 4));

    const uint32_t not_ours[] = {server_ip_, ip4("10.0.0.255"), ip4("255.255.255.255")};
    for (uint32_t dst : not_ours) {
        feed(build_ip4(client_ip_, dst, 1, echo));
        EXPECT_TRUE(take_out().empty());
    }
    Bytes bad = echo;
    // Byte 9 is the second data byte. Flipping one bit there breaks the ICMP checksum, so the
    // request is dropped.
    bad[9] ^= 1;
    feed(build_ip4(client_ip_, own_ip_, 1, bad));
    EXPECT_TRUE(take_out().empty());
}

TEST_F(Ip4, MalformedHeadersAreDropped) {
    Bytes good = build_tcp4(seg(TCP_SYN, 0));
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        size_t keep;  // bytes fed (0 = all)
    } cases[] = {
        {"version 5", 0, 0x55, 0},
        {"header length below 20", 0, 0x44, 0},
        {"header length beyond the data", 0, 0x4f, 30},
        {"total length beyond the data", 3, 0xff, 0},
        {"total length below the header", 2, 0x00, 0},
        {"bad header checksum", 10, 0x00, 0},
        {"shorter than a header", 0, 0x45, 12},
        {"multicast source", 12, 224, 0},
    };
    // Each case starts from a valid SYN, overwrites one header byte and may cut the packet short.
    // For example, 0x4f sets a 60-byte header length but only 30 bytes are fed. Every case must
    // produce no output and no connection.
    for (const Case& c : cases) {
        Bytes pkt = good;
        pkt[c.offset] = c.value;
        // With the high byte of the total length zeroed, the low byte 0x10 makes the total length
        // 16, less than the 20-byte header.
        if (c.offset == 2) pkt[3] = 0x10;
        if (c.keep) pkt.resize(c.keep);
        feed(pkt);
        EXPECT_TRUE(take_out().empty()) << c.name;
    }
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
}

// Four bytes past the IP total length must be trimmed before TCP sees the segment. Otherwise the
// TCP checksum and length would include them, and no SYN-ACK would come back.
TEST_F(Ip4, TrailingBytesAreCutToTheTotalLength) {
    Bytes pkt = build_tcp4(seg(TCP_SYN, 0));
    pkt.insert(pkt.end(), {0xde, 0xad, 0xbe, 0xef});
    feed(pkt);
    EXPECT_EQ(take_out().size(), 1u);  // the checksum still verifies
}

// Three SYNs from successive client ports each draw a SYN-ACK. In a fresh context the
// identification counts 0, 1, 2, and flags and fragment offset stay all zero.
TEST_F(Ip4, HeadersCountIdentificationAndNeverSetDontFragment) {
    feed_tcp(seg(TCP_SYN, 0));
    client_port_++;
    feed_tcp(seg(TCP_SYN, 0));
    client_port_++;
    feed_tcp(seg(TCP_SYN, 0));
    auto out = take_out();
    ASSERT_EQ(out.size(), 3u);
    for (uint16_t i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].ip_id, i);
        EXPECT_EQ(out[i].ip_off, 0);
    }
}

// Builds one ICMP fragment from bytes [from, to) of a datagram body. The offset field holds from /
// 8 in 8-byte units, plus 0x2000 for more fragments. For example, from = 56 gives offset 7, so
// from must be a multiple of 8.
Bytes fragment(uint32_t src, uint32_t dst, const Bytes& datagram_body, size_t from, size_t to, bool more,
               uint16_t id) {
    Bytes part(datagram_body.begin() + static_cast<long>(from),
               datagram_body.begin() + static_cast<long>(to));
    return build_ip4(src, dst, 1, part, id, static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8)));
}

// The echo is 8 header bytes plus 100 data bytes. The first pass feeds 0..56, the same fragment
// again, then 56..108. The second pass feeds 56..108, then an overlapping 48..64, then 0..56. Each
// pass uses its own identification, so the two reassemblies never mix.
TEST_F(Ip4, FragmentsAreReassembledInEitherOrderAndOverlapsDropped) {
    Bytes data(100);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    Bytes echo = build_icmp_echo(8, 1, 1, data);  // 108 bytes
    for (bool reverse : {false, true}) {
        Bytes a = fragment(client_ip_, own_ip_, echo, 0, 56, true, reverse ? 2 : 1);
        Bytes b = fragment(client_ip_, own_ip_, echo, 56, 108, false, reverse ? 2 : 1);
        Bytes dup = fragment(client_ip_, own_ip_, echo, 48, 64, true, reverse ? 2 : 1);
        if (reverse) {
            feed(b);
            feed(dup);  // overlaps the held one: dropped
            feed(a);
        } else {
            feed(a);
            feed(a);  // duplicate: dropped
            feed(b);
        }
        auto out = take_out();
        ASSERT_EQ(out.size(), 1u) << reverse;
        EXPECT_TRUE(out[0].checksums_ok);
        EXPECT_EQ(out[0].payload.size(), echo.size());
        EXPECT_TRUE(std::equal(echo.begin() + 4, echo.end(), out[0].payload.begin() + 4));
    }
    // With one reply each, no reassembly state and no held buffers remain. This shows the
    // duplicate and overlapping fragments were freed rather than kept.
    EXPECT_EQ(ctx_->reassdatagrams, nullptr);
    EXPECT_EQ(ctx_->ip_reass_pbufcount, 0);
}

// Each first fragment is 16 bytes with more-fragments set and its own identification, so ten
// datagrams hold one buffer each.
TEST_F(Ip4, EleventhHeldPbufEvictsTheOldestDatagramWithTimeExceeded) {
    Bytes echo = build_icmp_echo(8, 1, 1, Bytes(200, 7));
    // Ten datagrams hold their first fragment each.
    for (uint16_t id = 1; id <= 10; id++) feed(fragment(client_ip_, own_ip_, echo, 0, 16, true, id));
    EXPECT_EQ(ctx_->ip_reass_pbufcount, 10);
    EXPECT_TRUE(take_out().empty());
    feed(fragment(client_ip_, own_ip_, echo, 0, 16, true, 11));
    // The eleventh held buffer evicts one datagram, so the count stays at 10.
    EXPECT_EQ(ctx_->ip_reass_pbufcount, 10);
    auto out = take_out();
    // The reply is time exceeded (type 11) with code 1, reassembly time exceeded.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload[0], 11);
    EXPECT_EQ(out[0].payload[1], 1);
    // The evicted one was the first created (identification 1).
    EXPECT_EQ(out[0].payload[8 + 4], 0);
    EXPECT_EQ(out[0].payload[8 + 5], 1);
}

// Offset 0x1fff means 65528 bytes. Adding 16 bytes of data and the header overflows the 16-bit
// total length, so no datagram is created.
TEST_F(Ip4, FragmentsThatCannotFormADatagramAreRefused) {
    Bytes body(16, 1);
    // Offset and length beyond a 16-bit total length.
    feed(build_ip4(client_ip_, own_ip_, 1, body, 9, static_cast<uint16_t>(0x1fff)));
    EXPECT_EQ(ctx_->reassdatagrams, nullptr);
    // A second, different end for the same datagram.
    feed(build_ip4(client_ip_, own_ip_, 1, body, 9, 4));
    feed(build_ip4(client_ip_, own_ip_, 1, body, 9, 8));
    EXPECT_EQ(ctx_->ip_reass_pbufcount, 1);
    EXPECT_TRUE(take_out().empty());
}

// A 576-byte MTU with offsets in 8-byte units leaves room for at most 552 data bytes per non-final
// fragment. The 1400-byte segment plus headers therefore needs three fragments. TF_NO_DELAY and
// the large cwnd let tcp_output send it at once.
TEST_F(Ip4, OutputFragmentsForAnInterfaceWithAnMtu) {
    nif_.mtu = 576;
    establish();
    tcp_pcb* pcb = accepted_.back()->pcb;
    std::string d(1400, 'z');
    pcb->flags |= TF_NO_DELAY;
    pcb->mss = 1460;  // larger than the path allows, to force fragments
    pcb->cwnd = 4 * 1460;
    ASSERT_EQ(tcp_write(pcb, d.data(), 1400), E_OK);
    tcp_output(pcb);
    auto out = take_out();
    ASSERT_EQ(out.size(), 3u);
    // Starts with the first fragment's 20-byte IP header. The loop checks that each fragment's
    // offset equals the bytes gathered so far and that more-fragments is set on every fragment
    // except the last. It then appends each fragment's data.
    Bytes whole(out[0].raw.begin(), out[0].raw.begin() + 20);
    for (size_t i = 0; i < out.size(); i++) {
        uint16_t off = out[i].ip_off;
        EXPECT_EQ((off & 0x1fff) * 8u, whole.size() - 20);
        EXPECT_EQ((off & 0x2000) != 0, i + 1 < out.size());
        EXPECT_LE(out[i].raw.size(), 576u);
        whole.insert(whole.end(), out[i].raw.begin() + 20, out[i].raw.end());
    }
    // Put back together, the fragments are the original segment.
    whole[2] = static_cast<uint8_t>(whole.size() >> 8);
    whole[3] = static_cast<uint8_t>(whole.size());
    whole[6] = whole[7] = 0;
    whole[10] = whole[11] = 0;
    Out seg_back = parse(whole);
    EXPECT_EQ(seg_back.payload.size(), 1400u);
    EXPECT_EQ(std::string(seg_back.payload.begin(), seg_back.payload.end()), d);
}

}  // namespace
}  // namespace stacktest
