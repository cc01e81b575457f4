/*
 * Computes the RFC 1071 sum by adding 32-bit native loads into 64-bit accumulators and folding to
 * 16 bits, so a plain store of the result is already in network order.
 */
#include "engine/tcpip/inet_chksum.h"

#include <cstring>

namespace {

inline uint32_t fold64(uint64_t s)
{
    // Two 32-bit folds then two 16-bit folds absorb every carry; for example 0x1FFFF becomes
    // 0xFFFF + 1 = 0x10000, then 0 + 1 = 0x0001.
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    uint32_t r = static_cast<uint32_t>(s);
    r = (r & 0xffff) + (r >> 16);
    r = (r & 0xffff) + (r >> 16);
    return r;
}

inline uint16_t swap16(uint32_t v) { return static_cast<uint16_t>(((v & 0xff) << 8) | ((v >> 8) & 0xff)); }

// Sum of 16-bit words loaded in native order; the folded result stored
// natively is the network-order sum (RFC 1071, section 2(B)).
uint64_t sum_native(const uint8_t *p, size_t len)
{
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    while (len >= 16) {
        uint32_t w[4];
        std::memcpy(w, p, 16);
        a0 += w[0];
        a1 += w[1];
        a2 += w[2];
        a3 += w[3];
        p += 16;
        len -= 16;
    }
    uint64_t acc = a0 + a1 + a2 + a3;
    while (len >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        acc += w;
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        // The odd last byte is the high-order byte of its word on the wire.
        uint16_t w = 0;
        std::memcpy(&w, p, 1);
        acc += w;
    }
    return acc;
}

uint32_t chain_sum(const pbuf *p)
{
    uint64_t acc = 0;
    bool swapped = false;
    for (; p; p = p->next) {
        uint32_t s = fold64(sum_native(static_cast<const uint8_t *>(p->payload), p->len));
        // After an odd-length piece, the next piece's bytes sit in the opposite lanes of their
        // wire words, so its folded sum is byte-swapped; with pieces abc and d, d alone sums as
        // (d,0) but on the wire it is the low byte of (c,d).
        acc += swapped ? swap16(s) : s;
        if (p->len & 1)
            swapped = !swapped;
    }
    return fold64(acc);
}

}  // namespace

uint16_t inet_chksum_sum(const void *data, size_t len)
{
    return static_cast<uint16_t>(fold64(sum_native(static_cast<const uint8_t *>(data), len)));
}

uint16_t inet_chksum(const void *data, uint16_t len) { return static_cast<uint16_t>(~inet_chksum_sum(data, len)); }

// A received chain whose checksum field is correct yields zero.
uint16_t inet_chksum_pbuf(const pbuf *p) { return static_cast<uint16_t>(~chain_sum(p)); }

uint16_t inet_chksum_pseudo(const pbuf *p, const ip_addr &src, const ip_addr &dst, uint8_t proto, uint16_t proto_len)
{
    uint64_t acc = chain_sum(p);
    acc += sum_native(src.addr, 4) + sum_native(dst.addr, 4);
    // htons puts the protocol in the word's second byte, matching the pseudo-header's
    // zero-then-protocol word.
    acc += tcpip_htons(proto);
    acc += tcpip_htons(proto_len);
    return static_cast<uint16_t>(~fold64(acc));
}

uint16_t ip6_chksum_pseudo(const pbuf *p, const ip_addr &src, const ip_addr &dst, uint8_t proto, uint32_t proto_len)
{
    uint64_t acc = chain_sum(p);
    acc += sum_native(src.addr, 16) + sum_native(dst.addr, 16);
    // The 32-bit length is summed as its two big-endian 16-bit words.
    uint32_t l = tcpip_htonl(proto_len);
    acc += sum_native(reinterpret_cast<const uint8_t *>(&l), 4);
    acc += tcpip_htons(proto);
    return static_cast<uint16_t>(~fold64(acc));
}
