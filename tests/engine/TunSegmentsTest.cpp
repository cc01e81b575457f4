// Multi-segment packets of an offloading TUN: splitting a packet from the
// kernel into the segments it stands for, gathering written segments into
// runs (virtio header, mixed flows, what breaks a run; in the gatherer's
// own buffer or in buffers a writer thread hands out), and the round trip
// gather -> split giving back the very packets written.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

#include "engine/tuntap/TunSegments.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }
void set16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void set32(uint8_t* p, uint32_t v) {
    set16(p, v >> 16);
    set16(p + 2, v);
}

// Plain RFC 1071 sum over big-endian words, independent of the engine's.
uint32_t sum_words(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += be16(p + i);
    if (n & 1) s += (uint32_t)p[n - 1] << 8;
    return s;
}
uint16_t finish(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

bool ip_checksum_ok(const Bytes& p) {
    return (p[0] >> 4) == 6 || finish(sum_words(p.data(), (p[0] & 15) * 4u)) == 0;
}

uint32_t pseudo(const Bytes& p, uint8_t proto, uint32_t l4_len) {
    bool v4 = (p[0] >> 4) == 4;
    uint32_t s = v4 ? sum_words(&p[12], 8) : sum_words(&p[8], 32);
    return s + proto + (l4_len >> 16) + (l4_len & 0xffff);
}

bool l4_checksum_ok(const Bytes& p) {
    bool v4 = (p[0] >> 4) == 4;
    size_t hl = v4 ? (p[0] & 15) * 4u : 40;
    uint8_t proto = v4 ? p[9] : p[6];
    return finish(sum_words(&p[hl], p.size() - hl, pseudo(p, proto, (uint32_t)(p.size() - hl)))) == 0;
}

void set_l4_checksum(Bytes& p, size_t field) {
    bool v4 = (p[0] >> 4) == 4;
    size_t hl = v4 ? (p[0] & 15) * 4u : 40;
    uint8_t proto = v4 ? p[9] : p[6];
    set16(&p[hl + field], 0);
    set16(&p[hl + field],
          finish(sum_words(&p[hl], p.size() - hl, pseudo(p, proto, (uint32_t)(p.size() - hl)))));
}

struct Seg {
    bool v4 = true;
    uint16_t sport = 40000, dport = 5201;
    uint32_t seq = 1000, ack = 777;
    uint16_t id = 10, window = 4096;
    uint8_t flags = ACK;
    int payload = 1000;
    uint8_t fill = 0;  // payload byte i is fill + i
};

// A complete segment as the engine's stack writes it (with a timestamp-like
// option so option bytes are carried too).
Bytes segment(const Seg& s) {
    size_t hl = s.v4 ? 20 : 40, thl = 32;
    Bytes p(hl + thl + (size_t)s.payload);
    if (s.v4) {
        p[0] = 0x45;
        set16(&p[2], (uint32_t)p.size());
        set16(&p[4], s.id);
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = 6;
        set32(&p[12], 0x0a000001);
        set32(&p[16], 0x0a000002);
        set16(&p[10], finish(sum_words(p.data(), 20)));
    } else {
        p[0] = 0x60;
        set16(&p[4], (uint32_t)(p.size() - 40));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    }
    uint8_t* t = &p[hl];
    set16(t, s.sport);
    set16(t + 2, s.dport);
    set32(t + 4, s.seq);
    set32(t + 8, s.ack);
    t[12] = (uint8_t)(thl / 4) << 4;
    t[13] = s.flags;
    set16(t + 14, s.window);
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    set32(t + 24, 123456);
    for (int i = 0; i < s.payload; i++) t[thl + (size_t)i] = (uint8_t)(s.fill + i);
    set_l4_checksum(p, 16);
    return p;
}

// Consecutive segments of one flow, as the stack would send a burst.
std::vector<Bytes> burst(Seg s, const std::vector<int>& sizes, uint8_t last_flags = ACK) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); i++) {
        s.payload = sizes[i];
        s.flags = i + 1 == sizes.size() ? last_flags : ACK;
        out.push_back(segment(s));
        s.seq += (uint32_t)sizes[i];
        s.id++;
        s.fill = (uint8_t)(s.fill + sizes[i]);
    }
    return out;
}

VnetHeader header_of(const Bytes& frame) {
    VnetHeader h;
    memcpy(&h, frame.data(), sizeof h);
    return h;
}

// The segments handed out. A TCP checksum the kernel vouched for is left
// partial by the split; it is finished here so that the segments compare
// with what was written (*vouched tells whether that happened).
std::vector<Bytes> split(const Bytes& frame, int cap = 1500, bool* vouched = nullptr) {
    std::vector<Bytes> out;
    TunSplit s;
    if (vouched) *vouched = false;
    if (!s.Start(frame.data(), (int)frame.size())) return out;
    if (vouched) *vouched = s.Vouched();
    Bytes buf((size_t)cap);
    int n;
    while ((n = s.Next(buf.data(), cap)) != 0) {
        if (n <= 0) continue;
        out.emplace_back(buf.begin(), buf.begin() + n);
        if (s.Vouched()) set_l4_checksum(out.back(), 16);
    }
    return out;
}

struct Writes {
    std::vector<Bytes> frames;
    static void write(void* u, const uint8_t* f, int len) { ((Writes*)u)->frames.emplace_back(f, f + len); }
};

// A sink that keeps what it is given (the device writer): a fresh buffer
// for every frame, so one reused after it was handed over would show.
struct Acquired {
    std::vector<std::unique_ptr<Bytes>> bufs;
    std::vector<Bytes> frames;
    int foreign = 0;  // frames written from another buffer than the last one acquired
    static uint8_t* acquire(void* u) {
        Acquired* a = (Acquired*)u;
        a->bufs.emplace_back(new Bytes(sizeof(VnetHeader) + 65535, 0xee));
        return a->bufs.back()->data();
    }
    static void write(void* u, const uint8_t* f, int len) {
        Acquired* a = (Acquired*)u;
        if (a->bufs.empty() || f != a->bufs.back()->data()) a->foreign++;
        a->frames.emplace_back(f, f + len);
    }
};

// The frames written for pkts; built in the gatherer's own buffer and in
// acquired ones, which must give the same frames, one buffer each.
std::vector<Bytes> gather(const std::vector<Bytes>& pkts) {
    Writes w;
    TunGather g(Writes::write, &w);
    Acquired a;
    TunGather ga(Acquired::write, &a, Acquired::acquire);
    for (const Bytes& p : pkts) {
        g.Add(p.data(), (int)p.size());
        ga.Add(p.data(), (int)p.size());
    }
    g.Flush();
    ga.Flush();
    EXPECT_EQ(w.frames, a.frames);
    EXPECT_EQ(a.frames.size(), a.bufs.size());
    EXPECT_EQ(0, a.foreign);
    return w.frames;
}

Bytes with_header(const Bytes& p, const VnetHeader& h) {
    Bytes f(sizeof h + p.size(), 0);
    memcpy(f.data(), &h, sizeof h);
    std::copy(p.begin(), p.end(), f.begin() + sizeof h);
    return f;
}

Bytes with_plain_header(const Bytes& p) { return with_header(p, VnetHeader{}); }

// The header of a packet whose checksum at csum_start + csum_offset the
// kernel left partial.
VnetHeader partial_checksum(uint16_t csum_start, uint16_t csum_offset) {
    VnetHeader h{};
    h.flags = VNET_F_NEEDS_CSUM;
    h.csum_start = csum_start;
    h.csum_offset = csum_offset;
    return h;
}

TEST(TunSegmentsTest, GatheredRunCarriesAVirtioHeaderAndSplitsBackIntoTheSamePackets) {
    for (bool v4 : {true, false}) {
        SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
        Seg s;
        s.v4 = v4;
        std::vector<Bytes> pkts = burst(s, {1000, 1000, 1000, 400}, ACK | PSH);
        std::vector<Bytes> frames = gather(pkts);
        ASSERT_EQ(1u, frames.size());
        VnetHeader h = header_of(frames[0]);
        int hl = v4 ? 20 : 40;
        EXPECT_EQ(v4 ? VNET_GSO_TCPV4 : VNET_GSO_TCPV6, h.gso_type);
        EXPECT_EQ(VNET_F_NEEDS_CSUM, h.flags);
        EXPECT_EQ(1000, h.gso_size);
        EXPECT_EQ(hl + 32, h.hdr_len);
        EXPECT_EQ(hl, h.csum_start);
        EXPECT_EQ(16, h.csum_offset);
        Bytes ip(frames[0].begin() + sizeof h, frames[0].end());
        EXPECT_EQ((size_t)(hl + 32 + 3400), ip.size());
        EXPECT_TRUE(ip_checksum_ok(ip));
        // The partial field holds the pseudo-header sum over the whole run.
        uint32_t ps = pseudo(ip, 6, (uint32_t)(ip.size() - hl));
        while (ps >> 16) ps = (ps & 0xffff) + (ps >> 16);
        EXPECT_EQ(ps, be16(&ip[hl + 16]));
        EXPECT_EQ(ACK | PSH, ip[hl + 13]);
        EXPECT_EQ(pkts, split(frames[0]));
    }
}

TEST(TunSegmentsTest, SplitGivesTheKernelsSegmentsVouchedFor) {
    // A multi-segment packet as the kernel hands it over: one header, IPv4
    // identification and flags of the first segment, partial checksum.
    Seg s;
    s.payload = 2500;
    s.flags = ACK | PSH | FIN | CWR;
    Bytes ip = segment(s);
    uint32_t ps = pseudo(ip, 6, (uint32_t)(ip.size() - 20));
    while (ps >> 16) ps = (ps & 0xffff) + (ps >> 16);
    set16(&ip[36], ps);
    VnetHeader h = partial_checksum(20, 16);
    h.gso_type = VNET_GSO_TCPV4 | VNET_GSO_ECN;
    h.gso_size = 1000;
    h.hdr_len = 52;
    Bytes frame = with_header(ip, h);

    bool vouched = false;
    std::vector<Bytes> segs = split(frame, 1500, &vouched);
    EXPECT_TRUE(vouched);
    ASSERT_EQ(3u, segs.size());
    const int sizes[] = {1000, 1000, 500};
    const uint8_t flags[] = {ACK | CWR, ACK, ACK | PSH | FIN};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Bytes& g = segs[(size_t)i];
        EXPECT_EQ((size_t)(52 + sizes[i]), g.size());
        EXPECT_EQ(g.size(), be16(&g[2]));
        EXPECT_EQ(10 + i, be16(&g[4]));
        EXPECT_EQ(1000u + 1000u * (uint32_t)i, be32(&g[24]));
        EXPECT_EQ(flags[i], g[33]);
        EXPECT_TRUE(ip_checksum_ok(g));
        EXPECT_TRUE(l4_checksum_ok(g));
        EXPECT_EQ(0, memcmp(&g[52], &ip[52 + (size_t)i * 1000], (size_t)sizes[i]));
    }
    // Too small a buffer loses the segments that do not fit, no others.
    EXPECT_EQ(1u, split(frame, 1000).size());
}

TEST(TunSegmentsTest, SplitFinishesAPartialChecksumAndRefusesWhatItCannotHandOut) {
    // One UDP datagram with its checksum left to the reader.
    Bytes udp = {0x45, 0, 0, 0,    0,    1,    0x40, 0, 64, 17, 0, 0,   10,  0,   0,   1,  10,
                 0,    0, 2, 0x13, 0x88, 0x00, 0x35, 0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
    set16(&udp[2], (uint32_t)udp.size());
    set16(&udp[10], finish(sum_words(udp.data(), 20)));
    uint32_t ps = pseudo(udp, 17, 13);
    while (ps >> 16) ps = (ps & 0xffff) + (ps >> 16);
    set16(&udp[26], ps);
    Bytes frame = with_header(udp, partial_checksum(20, 6));
    bool vouched = true;
    std::vector<Bytes> out = split(frame, 1500, &vouched);
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(l4_checksum_ok(out[0]));
    EXPECT_FALSE(vouched);

    // A plain packet passes unchanged, checked as ever.
    Bytes tcp = segment(Seg{});
    EXPECT_EQ(std::vector<Bytes>{tcp}, split(with_plain_header(tcp), 1500, &vouched));
    EXPECT_FALSE(vouched);

    // One TCP segment with its checksum left partial passes untouched,
    // vouched for: nothing here sums its payload.
    Bytes partial = tcp;
    set16(&partial[36], 0x1234);
    Bytes pf = with_header(partial, partial_checksum(20, 16));
    TunSplit one;
    ASSERT_TRUE(one.Start(pf.data(), (int)pf.size()));
    EXPECT_TRUE(one.Vouched());
    Bytes got(1500);
    got.resize((size_t)one.Next(got.data(), 1500));
    EXPECT_EQ(partial, got);

    struct Case {
        const char* what;
        uint8_t gso_type;
        uint16_t gso_size, csum_start;
        uint8_t flags;
        size_t cut;
    } cases[] = {
        {"UDP segmentation never granted", VNET_GSO_UDP_L4, 1000, 20, VNET_F_NEEDS_CSUM, 0},
        {"no segment size", VNET_GSO_TCPV4, 0, 20, VNET_F_NEEDS_CSUM, 0},
        {"IPv6 type on IPv4", VNET_GSO_TCPV6, 1000, 20, VNET_F_NEEDS_CSUM, 0},
        {"checksum field beyond the end", VNET_GSO_NONE, 0, 2000, VNET_F_NEEDS_CSUM, 0},
        {"headers only", VNET_GSO_TCPV4, 1000, 20, VNET_F_NEEDS_CSUM, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VnetHeader b = partial_checksum(c.csum_start, 16);
        b.flags = c.flags;
        b.gso_type = c.gso_type;
        b.gso_size = c.gso_size;
        Bytes f = with_header(tcp, b);
        f.resize(f.size() - c.cut);
        EXPECT_TRUE(split(f).empty());
    }
    TunSplit s;
    EXPECT_FALSE(s.Start(frame.data(), 10));  // a header and nothing behind
}

TEST(TunSegmentsTest, OnlyFollowingSegmentsOfOneFlowJoinARun) {
    Seg a;
    std::vector<Bytes> run = burst(a, {1000, 1000});
    Seg next = a;
    next.seq = a.seq + 2000;
    next.id = (uint16_t)(a.id + 2);
    next.fill = (uint8_t)(a.fill + 2000);

    struct Case {
        const char* what;
        void (*change)(Seg&);
        size_t writes;  // frames written for run + next
    } cases[] = {
        {"follows on", [](Seg&) {}, 1},
        {"short segment joins last", [](Seg& s) { s.payload = 10; }, 1},
        {"other flow", [](Seg& s) { s.sport++; }, 2},
        {"sequence gap", [](Seg& s) { s.seq += 1; }, 2},
        {"identification skipped", [](Seg& s) { s.id++; }, 2},
        {"window changed", [](Seg& s) { s.window = 8192; }, 2},
        {"acknowledgement moved", [](Seg& s) { s.ack += 1; }, 2},
        {"larger than the first", [](Seg& s) { s.payload = 1001; }, 2},
        {"FIN", [](Seg& s) { s.flags = ACK | FIN; }, 2},
        {"pure ACK", [](Seg& s) { s.payload = 0; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seg s = next;
        c.change(s);
        std::vector<Bytes> pkts = run;
        pkts.push_back(segment(s));
        std::vector<Bytes> frames = gather(pkts);
        ASSERT_EQ(c.writes, frames.size());
        // Whatever was joined or not, the segments come back as written.
        std::vector<Bytes> back;
        for (const Bytes& f : frames)
            for (Bytes& p : split(f)) back.push_back(p);
        EXPECT_EQ(pkts, back);
    }

    // A short segment or PSH ends a run: what follows starts a new one.
    std::vector<Bytes> short_run = burst(a, {1000, 500});
    Seg after_short = next;
    after_short.seq -= 500;
    short_run.push_back(segment(after_short));
    EXPECT_EQ(2u, gather(short_run).size());
    std::vector<Bytes> pushed = burst(a, {1000, 1000}, ACK | PSH);
    pushed.push_back(segment(next));
    EXPECT_EQ(2u, gather(pushed).size());

    // Interleaved flows: each change of flow writes the run before it, in
    // order, and a non-TCP packet is written alone between them.
    Seg b = a;
    b.dport = 443;
    std::vector<Bytes> as = burst(a, {1000, 1000, 1000}), bs = burst(b, {1000, 1000});
    Bytes udp = segment(Seg{});
    udp[9] = 17;
    std::vector<Bytes> frames = gather({as[0], as[1], bs[0], bs[1], udp, as[2]});
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ((std::vector<Bytes>{as[0], as[1]}), split(frames[0]));
    EXPECT_EQ((std::vector<Bytes>{bs[0], bs[1]}), split(frames[1]));
    EXPECT_EQ(with_plain_header(udp), frames[2]);
    EXPECT_EQ(std::vector<Bytes>{as[2]}, split(frames[3]));
    EXPECT_EQ(with_plain_header(as[2]), frames[3]);  // a run of one goes as it is
}

TEST(TunSegmentsTest, RunsStopShortOfTheLargestPacket) {
    Seg a;
    std::vector<int> sizes(70, 1000);
    std::vector<Bytes> pkts = burst(a, sizes);
    std::vector<Bytes> frames = gather(pkts);
    ASSERT_EQ(2u, frames.size());
    EXPECT_LE(frames[0].size(), 10u + 65535u);
    std::vector<Bytes> back = split(frames[0]), rest = split(frames[1]);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(pkts, back);
}

}  // namespace
