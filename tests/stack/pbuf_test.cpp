/*
 * Unit tests for packet buffer chains: pool allocation split into fixed blocks, moving the payload
 * start, freeing through shared reference counts, shrinking and copying chains. The Internet
 * checksum is compared against a byte-by-byte reference over unaligned starts and odd-length
 * pieces.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/pbuf.h"

namespace {

struct AllocCase {
    int layer;
    uint16_t length;
    std::vector<uint16_t> lens;
};

// Raw-layer pool blocks carry 1516 bytes, so 1517 needs a second one-byte block. Transport-layer
// blocks carry 1440, so 1441 splits as 1440 + 1. Zero length still yields one empty block.
// pbuf_free must return the number of blocks freed.
TEST(Pbuf, PoolAllocSplitsIntoBlocks) {
    const AllocCase cases[] = {
        {PBUF_LAYER_RAW, 1516, {1516}},     {PBUF_LAYER_RAW, 1517, {1516, 1}},
        {PBUF_LAYER_TRANSPORT, 100, {100}}, {PBUF_LAYER_TRANSPORT, 1441, {1440, 1}},
        {PBUF_LAYER_RAW, 0, {0}},
    };
    for (const auto& c : cases) {
        pbuf* p = pbuf_alloc(c.layer, c.length, PBUF_POOL);
        ASSERT_NE(p, nullptr);
        std::vector<uint16_t> lens;
        uint16_t rest = c.length;
        for (pbuf* q = p; q; q = q->next) {
            lens.push_back(q->len);
            EXPECT_EQ(q->tot_len, rest);
            EXPECT_EQ(q->ref, 1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(q->payload) % 4, 0u);
            rest = static_cast<uint16_t>(rest - q->len);
        }
        EXPECT_EQ(lens, c.lens) << "length " << c.length;
        EXPECT_EQ(pbuf_free(p), c.lens.size());
    }
    // An unknown layer or an unknown type makes pbuf_alloc return null.
    EXPECT_EQ(pbuf_alloc(7, 10, PBUF_HEAP), nullptr);
    EXPECT_EQ(pbuf_alloc(PBUF_LAYER_RAW, 10, 9), nullptr);
}

TEST(Pbuf, HeaderMovesOnlyWhereItCan) {
    // An IP-layer heap buffer has exactly 54 bytes of room in front of its payload: growing by 54
    // succeeds, and 8 more fails. A failed move returns 1 and leaves payload, len and tot_len as
    // they were.
    pbuf* p = pbuf_alloc(PBUF_LAYER_IP, 10, PBUF_HEAP);
    void* start = p->payload;
    EXPECT_EQ(pbuf_header(p, 0), 0);
    EXPECT_EQ(p->payload, start);
    EXPECT_EQ(pbuf_header(p, -11), 1);  // more than len
    EXPECT_EQ(p->payload, start);
    EXPECT_EQ(p->len, 10);
    EXPECT_EQ(pbuf_header(p, 54), 0);
    EXPECT_EQ(p->tot_len, 64);
    EXPECT_EQ(pbuf_header(p, 8), 1);  // would reach into the record
    EXPECT_EQ(pbuf_header(p, -54), 0);
    EXPECT_EQ(p->payload, start);
    pbuf_free(p);

    // An external-reference buffer has no room in front, so growing fails. Shrinking by 3 leaves
    // len 8 - 3 = 5.
    pbuf* r = pbuf_alloc(PBUF_LAYER_RAW, 8, PBUF_EXT_REF);
    static uint8_t ext[8];
    r->payload = ext;
    EXPECT_EQ(pbuf_header(r, 1), 1);
    EXPECT_EQ(pbuf_header(r, -3), 0);
    EXPECT_EQ(r->len, 5);
    pbuf_free(r);
}

// b is referenced twice, once by the chain and once by pbuf_ref. Freeing a releases only a,
// returns 1, and drops b's count to 1.
TEST(Pbuf, FreeStopsAtSharedPiece) {
    pbuf* a = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_HEAP);
    pbuf* b = pbuf_alloc(PBUF_LAYER_RAW, 20, PBUF_HEAP);
    pbuf_cat(a, b);
    EXPECT_EQ(a->tot_len, 30);
    pbuf_ref(b);
    EXPECT_EQ(pbuf_free(a), 1);
    EXPECT_EQ(b->ref, 1);
    EXPECT_EQ(pbuf_free(b), 1);
}

// 3000 bytes take blocks of 1516 and 1484. Shrinking to 1600 leaves 84 bytes in the second block
// and ends the chain there. A 200-byte copy from offset 1500 gets only the last 100 bytes.
TEST(Pbuf, ReallocTakeAndCopyPartial) {
    pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, 3000, PBUF_POOL);
    std::vector<uint8_t> src(3000);
    std::iota(src.begin(), src.end(), 0);
    ASSERT_EQ(pbuf_take(p, src.data(), 3000), E_OK);
    pbuf_realloc(p, 4000);  // never grows
    EXPECT_EQ(p->tot_len, 3000);
    pbuf_realloc(p, 1600);
    EXPECT_EQ(p->tot_len, 1600);
    EXPECT_EQ(p->next->len, 84);
    EXPECT_EQ(p->next->next, nullptr);
    std::vector<uint8_t> dst(200);
    EXPECT_EQ(pbuf_copy_partial(p, dst.data(), 200, 1500), 100);  // ends with the chain
    EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + 100, src.begin() + 1500));
    pbuf_free(p);

    pbuf* small = pbuf_alloc(PBUF_LAYER_RAW, 8, PBUF_HEAP);
    // Writing 10 bytes into an 8-byte buffer is refused with E_BADARG.
    EXPECT_EQ(pbuf_take(small, src.data(), 10), E_BADARG);
    pbuf_free(small);
}

TEST(PbufDeath, ConsistencyViolationsStopTheProcess) {
    EXPECT_DEATH(
        {
            pbuf* a = pbuf_alloc(PBUF_LAYER_RAW, 4, PBUF_HEAP);
            pbuf* b = pbuf_alloc(PBUF_LAYER_RAW, 10, PBUF_HEAP);
            pbuf_copy(a, b);
        },
        "pbuf_copy: target not big enough to hold source");
}

// Reference sum over a flat buffer, byte by byte.
uint16_t naive_chksum(const std::vector<uint8_t>& d) {
    // Big-endian 16-bit words with an odd last byte as the high half. Carries are folded back in
    // and the sum is complemented.
    uint32_t acc = 0;
    for (size_t i = 0; i + 1 < d.size(); i += 2) acc += static_cast<uint32_t>((d[i] << 8) | d[i + 1]);
    if (d.size() & 1) acc += static_cast<uint32_t>(d.back() << 8);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// The seeded generator makes the data repeatable. Reading from buf + 1 gives an unaligned start.
// inet_chksum returns network order, hence tcpip_ntohs before comparing.
TEST(Checksum, MatchesReferenceForOddLengthsOffsetsAndChains) {
    std::mt19937 rng(7);
    for (size_t len : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 63u, 1500u, 9001u}) {
        std::vector<uint8_t> buf(len + 1);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> data(buf.begin() + 1, buf.end());
        uint16_t want = naive_chksum(data);
        // Unaligned start.
        uint16_t got = inet_chksum(buf.data() + 1, static_cast<uint16_t>(len));
        EXPECT_EQ(tcpip_ntohs(got), want) << len;
        // The same bytes split into pieces of odd lengths.
        if (len < 3) continue;
        // cut1 is forced odd and cut2 follows it. For len 16 the pieces are 5, 6 and 5; for len 3
        // they are 1, 2 and an empty third piece.
        uint16_t cut1 = static_cast<uint16_t>(len / 3 | 1), cut2 = static_cast<uint16_t>(len / 3 + 1);
        pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, cut1, PBUF_HEAP);
        pbuf* q = pbuf_alloc(PBUF_LAYER_RAW, cut2, PBUF_HEAP);
        pbuf* r = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(len - cut1 - cut2), PBUF_HEAP);
        pbuf_cat(p, q);
        pbuf_cat(p, r);
        pbuf_take(p, data.data(), static_cast<uint16_t>(len));
        EXPECT_EQ(tcpip_ntohs(inet_chksum_pbuf(p)), want) << len;
        pbuf_free(p);
    }
}

}  // namespace
