/*
 * Builds IPv4 and IPv6 packets carrying TCP or ICMP echo bodies to feed to a TCP/IP stack under
 * test, and parses the packets it sends back, checking checksums with a separate RFC 1071 sum
 * instead of the stack's own routine. StackTest::SetUp creates a context and adds an interface.
 * Its input passes each packet to ip_input or ip6_input by version nibble, and its outputs hand
 * each outgoing pbuf, flattened, to the test found through the file-scope current_test pointer.
 * feed pushes packets in, take_out drains what was captured, and establish runs a client
 * handshake. Each accepted connection gets a heap Recorded object that the callbacks update and
 * TearDown deletes.
 */
#include "StackHarness.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/tcpip/inet_chksum.h"

namespace stacktest {

// The result is in network byte order, which is why build_ip4 and build_tcp4 memcpy it as is
// instead of using put32.
uint32_t ip4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

ip_addr ip6(const char* text) {
    ip_addr a{};
    inet_pton(AF_INET6, text, a.addr);
    return a;
}

namespace {

// put16 and put32 write big-endian; get16 and get32 read the same way.
void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t off, uint32_t v) {
    put16(b, off, static_cast<uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const Bytes& b, size_t off) { return static_cast<uint16_t>((b[off] << 8) | b[off + 1]); }
uint32_t get32(const Bytes& b, size_t off) {
    return (static_cast<uint32_t>(get16(b, off)) << 16) | get16(b, off + 2);
}

// Plain RFC 1071 sum, independent of the stack's own routine.
uint32_t sum16(const uint8_t* d, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>((d[i] << 8) | d[i + 1]);
    if (n & 1) acc += static_cast<uint32_t>(d[n - 1] << 8);
    return acc;
}
// Folds carries back in and complements. For example, 0x1fffe folds to 0xffff and returns 0.
// Summing a block that already holds its correct checksum therefore yields 0, which parse tests
// for.
uint16_t finish(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// Options are zero-padded up to a multiple of 4: 3 option bytes give optlen 4 and data offset 6. A
// non-negative data_offset overrides this so a header can claim a different length. The checksum
// field is left zero for the caller.
Bytes tcp_segment(const TcpSpec& t) {
    size_t optlen = (t.options.size() + 3) & ~size_t{3};
    Bytes b(20 + optlen + t.payload.size(), 0);
    put16(b, 0, t.sport);
    put16(b, 2, t.dport);
    put32(b, 4, t.seq);
    put32(b, 8, t.ack);
    int doff = t.data_offset >= 0 ? t.data_offset : static_cast<int>(5 + optlen / 4);
    b[12] = static_cast<uint8_t>(doff << 4);
    b[13] = t.flags;
    put16(b, 14, t.wnd);
    std::copy(t.options.begin(), t.options.end(), b.begin() + 20);
    std::copy(t.payload.begin(), t.payload.end(), b.begin() + 20 + static_cast<long>(optlen));
    return b;
}

}  // namespace

// The header checksum is computed over the 20 header bytes before the body is copied in. frag
// fills the whole flags/fragment-offset field.
Bytes build_ip4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& body, uint16_t id, uint16_t frag,
                uint8_t ttl) {
    Bytes b(20 + body.size(), 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<uint16_t>(b.size()));
    put16(b, 4, id);
    put16(b, 6, frag);
    b[8] = ttl;
    b[9] = proto;
    std::memcpy(&b[12], &src, 4);
    std::memcpy(&b[16], &dst, 4);
    put16(b, 10, finish(sum16(b.data(), 20)));
    std::copy(body.begin(), body.end(), b.begin() + 20);
    return b;
}

// The IPv4 pseudo-header is src, dst, a zero byte, protocol 6 and the TCP length. The sum runs
// while the segment's checksum field is still zero.
Bytes build_tcp4(const TcpSpec& t) {
    Bytes seg = tcp_segment(t);
    uint8_t pseudo[12];
    std::memcpy(pseudo, &t.src, 4);
    std::memcpy(pseudo + 4, &t.dst, 4);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>(seg.size() >> 8);
    pseudo[11] = static_cast<uint8_t>(seg.size());
    put16(seg, 16, finish(sum16(seg.data(), seg.size(), sum16(pseudo, 12))));
    return build_ip4(t.src, t.dst, 6, seg);
}

// The payload length excludes the 40-byte header, and the hop limit is fixed at 64. IPv6 has no
// header checksum.
Bytes build_ip6(const ip_addr& src, const ip_addr& dst, uint8_t nexth, const Bytes& body) {
    Bytes b(40 + body.size(), 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(body.size()));
    b[6] = nexth;
    b[7] = 64;
    std::memcpy(&b[8], src.addr, 16);
    std::memcpy(&b[24], dst.addr, 16);
    std::copy(body.begin(), body.end(), b.begin() + 40);
    return b;
}

// This is the IPv6 pseudo-header: two addresses in bytes 0..31, the length as a 32-bit value in
// 32..35 (only the low 16 bits are set), then zeros and the next-header value in byte 39.
static uint16_t sum6(const ip_addr& src, const ip_addr& dst, uint8_t nexth, const Bytes& body) {
    uint8_t pseudo[40] = {};
    std::memcpy(pseudo, src.addr, 16);
    std::memcpy(pseudo + 16, dst.addr, 16);
    pseudo[34] = static_cast<uint8_t>(body.size() >> 8);
    pseudo[35] = static_cast<uint8_t>(body.size());
    pseudo[39] = nexth;
    return finish(sum16(body.data(), body.size(), sum16(pseudo, 40)));
}

Bytes build_tcp6(const ip_addr& src, const ip_addr& dst, const TcpSpec& t) {
    Bytes seg = tcp_segment(t);
    put16(seg, 16, sum6(src, dst, 6, seg));
    return build_ip6(src, dst, 6, seg);
}

Bytes build_icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data) {
    Bytes b(8 + data.size(), 0);
    b[0] = type;
    put16(b, 4, id);
    put16(b, 6, seq);
    std::copy(data.begin(), data.end(), b.begin() + 8);
    put16(b, 2, finish(sum16(b.data(), b.size())));
    return b;
}

// Reads fields straight from raw without bounds checks. For IPv6, transport data is taken to start
// at byte 40, and the body checksum is verified whatever the protocol. For IPv4, the header
// checksum and total length are checked, and the body checksum only for TCP (6) and ICMP (1).
Out parse(const Bytes& raw) {
    Out o;
    o.raw = raw;
    size_t l4;
    bool ok;
    if ((raw[0] >> 4) == 6) {
        o.v6 = true;
        o.proto = raw[6];
        o.ttl = raw[7];
        std::memcpy(o.src6.addr, &raw[8], 16);
        std::memcpy(o.dst6.addr, &raw[24], 16);
        l4 = 40;
        Bytes body(raw.begin() + 40, raw.end());
        ok = sum6(o.src6, o.dst6, o.proto, body) == 0;
    } else {
        // IHL counts 32-bit words, so 5 means 20 bytes.
        size_t hl = (raw[0] & 0x0f) * 4u;
        o.proto = raw[9];
        o.ttl = raw[8];
        o.ip_id = get16(raw, 4);
        o.ip_off = get16(raw, 6);
        std::memcpy(&o.src, &raw[12], 4);
        std::memcpy(&o.dst, &raw[16], 4);
        l4 = hl;
        ok = finish(sum16(raw.data(), hl)) == 0 && get16(raw, 2) == raw.size();
        if (o.proto == 6) {
            uint8_t pseudo[12];
            std::memcpy(pseudo, &raw[12], 8);
            pseudo[8] = 0;
            pseudo[9] = 6;
            uint16_t len = static_cast<uint16_t>(raw.size() - hl);
            pseudo[10] = static_cast<uint8_t>(len >> 8);
            pseudo[11] = static_cast<uint8_t>(len);
            ok = ok && finish(sum16(&raw[hl], len, sum16(pseudo, 12))) == 0;
        } else if (o.proto == 1) {
            ok = ok && finish(sum16(&raw[hl], raw.size() - hl)) == 0;
        }
    }
    o.checksums_ok = ok;
    if (o.proto == 6) {
        o.sport = get16(raw, l4);
        o.dport = get16(raw, l4 + 2);
        o.seq = get32(raw, l4 + 4);
        o.ack = get32(raw, l4 + 8);
        // Options lie between byte 20 and the data offset (in 4-byte words) of the TCP header.
        size_t doff = (raw[l4 + 12] >> 4) * 4u;
        o.flags = raw[l4 + 13];
        o.wnd = get16(raw, l4 + 14);
        o.options.assign(raw.begin() + static_cast<long>(l4 + 20),
                         raw.begin() + static_cast<long>(l4 + doff));
        o.payload.assign(raw.begin() + static_cast<long>(l4 + doff), raw.end());
    } else {
        o.payload.assign(raw.begin() + static_cast<long>(l4), raw.end());
    }
    return o;
}

namespace {

StackTest* current_test = nullptr;

// Copies a possibly chained pbuf into one contiguous buffer.
Bytes flatten(const pbuf* p) {
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    return b;
}

err_t capture4(netif*, pbuf* p, const ip4_addr*) {
    current_test->out_capture(flatten(p));
    return E_OK;
}
err_t capture6(netif*, pbuf* p, const ip_addr*) {
    current_test->out_capture(flatten(p));
    return E_OK;
}
err_t init_nif(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->output = capture4;
    n->output_ip6 = capture6;
    return E_OK;
}
// Anything that is neither version 4 nor 6, including an empty pbuf, is freed and reported as
// success.
err_t input_nif(pbuf* p, netif* inp) {
    uint8_t v = p->len ? static_cast<uint8_t*>(p->payload)[0] >> 4 : 0;
    if (v == 4) return ip_input(p, inp);
    if (v == 6) return ip6_input(p, inp);
    pbuf_free(p);
    return E_OK;
}

}  // namespace

// current_test is set first so that any output produced during setup already reaches this test.
void StackTest::SetUp() {
    current_test = this;
    ctx_ = tcpip_ctx_create();
    tcpip_ctx_use(ctx_);
    own_ip_ = ip4("10.0.0.1");
    client_ip_ = ip4("10.0.0.2");
    server_ip_ = ip4("198.51.100.7");
    ip4_addr a{own_ip_}, m{ip4("255.255.255.0")}, g{0};
    ASSERT_NE(netif_add(&nif_, &a, &m, &g, init_nif, input_nif), nullptr);
    netif_set_up(&nif_);
    nif_.flags |= NETIF_ANY_DEST_TCP;
    netif_set_default(&nif_);
    tcp_pcb* pcb = tcp_new();
    ASSERT_NE(pcb, nullptr);
    // The name matches the "ho" prefix set in init_nif.
    ASSERT_EQ(tcp_bind_to_netif(pcb, "ho0"), E_OK);
    listener_ = tcp_listen(pcb);
    ASSERT_NE(listener_, nullptr);
    listener_->accept = on_accept;
    listener_->cb_arg = this;
}

// The context is destroyed before the Recorded objects, so any callback run during teardown still
// finds its Recorded alive.
void StackTest::TearDown() {
    tcpip_ctx_destroy(ctx_);
    for (Recorded* r : accepted_) delete r;
    current_test = nullptr;
}

// Packets go straight to the interface input, which is input_nif. pbuf_flags lets a test mark the
// pbuf before the stack sees it.
void StackTest::feed(const Bytes& pkt, uint8_t pbuf_flags) {
    pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(pkt.size()), PBUF_POOL);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pbuf_take(p, pkt.data(), static_cast<uint16_t>(pkt.size())), E_OK);
    p->flags |= pbuf_flags;
    nif_.input(p, &nif_);
}

std::vector<Out> StackTest::take_out() {
    std::vector<Out> r;
    r.swap(out_);
    return r;
}

// The fast timer runs every tick and the slow timer every other tick, starting with the first
// (ticks_ 0, 2, 4, ...).
void StackTest::tick() {
    tcp_fasttmr();
    if (ticks_++ % 2 == 0) tcp_slowtmr();
}

// Offsets are relative to the ISS values; for example, seg(TCP_ACK, 1, 1) acknowledges the
// server's SYN.
TcpSpec StackTest::seg(uint8_t flags, uint32_t seq_off, uint32_t ack_off, const std::string& data) {
    TcpSpec t;
    t.src = client_ip_;
    t.dst = server_ip_;
    t.sport = client_port_;
    t.dport = server_port_;
    t.seq = client_iss_ + seq_off;
    t.ack = server_iss_ + ack_off;
    t.flags = flags;
    t.payload.assign(data.begin(), data.end());
    return t;
}

// The SYN carries an MSS option (kind 2, length 4). Exactly one reply, the SYN-ACK, is expected,
// and its sequence number becomes server_iss_ so that later seg offsets line up. Returns the
// newest accepted pcb, or nullptr.
tcp_pcb* StackTest::establish(uint16_t peer_mss, uint16_t peer_wnd) {
    TcpSpec syn = seg(TCP_SYN, 0);
    syn.ack = 0;
    syn.wnd = peer_wnd;
    syn.options = {2, 4, static_cast<uint8_t>(peer_mss >> 8), static_cast<uint8_t>(peer_mss)};
    feed_tcp(syn);
    auto out = take_out();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return nullptr;
    server_iss_ = out[0].seq;
    TcpSpec ack = seg(TCP_ACK, 1, 1);
    ack.wnd = peer_wnd;
    feed_tcp(ack);
    EXPECT_FALSE(accepted_.empty());
    return accepted_.empty() ? nullptr : accepted_.back()->pcb;
}

// The Recorded becomes the pcb's argument, so on_recv, on_sent and on_err receive it.
err_t StackTest::on_accept(void* arg, tcp_pcb* pcb, err_t) {
    auto* self = static_cast<StackTest*>(arg);
    auto* r = new Recorded;
    r->pcb = pcb;
    self->accepted_.push_back(r);
    tcp_arg(pcb, r);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    return E_OK;
}

// A null p means the peer sent FIN. With refuse set, the data is neither recorded nor freed, and
// E_NOMEM is returned. consume decides whether the receive window is reopened.
err_t StackTest::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* r = static_cast<Recorded*>(arg);
    if (!p) {
        r->fin = true;
        return E_OK;
    }
    if (r->refuse) return E_NOMEM;
    Bytes b = flatten(p);
    r->data.append(b.begin(), b.end());
    if (r->consume) tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return E_OK;
}

// Accumulates the bytes the peer has acknowledged.
err_t StackTest::on_sent(void* arg, tcp_pcb*, uint16_t len) {
    static_cast<Recorded*>(arg)->acked += len;
    return E_OK;
}

// pcb is nulled so that tests can see the connection is gone.
void StackTest::on_err(void* arg, err_t err) {
    auto* r = static_cast<Recorded*>(arg);
    r->err = err;
    r->pcb = nullptr;
}

}  // namespace stacktest
