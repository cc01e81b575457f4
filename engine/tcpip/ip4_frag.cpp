/*
 * Reassembles incoming IPv4 fragments and splits outgoing packets to fit an interface's MTU. Each
 * incomplete datagram is an ip_reassdata record in a newest-first list in the shared tcpip state.
 * The record keeps a copy of one fragment's header, and the fragments hang off it in a chain
 * sorted by offset, linked through a reass_link written over each fragment's own header bytes.
 * ip_reass counts held pbufs in ip_reass_pbufcount, evicts other datagrams when a new fragment
 * would pass the limit, and stitches a complete chain into one pbuf. ip_frag builds each fragment
 * from a fresh header followed by custom pbufs that point into the original packet's data.
 */
#include "engine/tcpip/ip4_frag.h"

#include <algorithm>
#include <cstring>

#include "engine/tcpip/icmp.h"
#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

// Link record written over the start of a held fragment's IP header (the
// header is kept in the datagram record, so those bytes are free to use).
struct reass_link {
    pbuf *next_pbuf;
    uint16_t start;
    uint16_t end;
};
// The link overwrites the first bytes of the 20-byte header, so it must never be larger than that
// header.
static_assert(sizeof(reass_link) <= IP_HLEN);

// memcpy reads the link without depending on how payload happens to be aligned.
reass_link get_link(const pbuf *p)
{
    reass_link l;
    std::memcpy(&l, p->payload, sizeof(l));
    return l;
}
void set_link(pbuf *p, const reass_link &l) { std::memcpy(p->payload, &l, sizeof(l)); }

// Fragments belong together when source, destination and identification all match; the protocol
// field is not compared.
bool same_datagram(const ip_reassdata *ipr, const ip_hdr *h)
{
    const auto *s = reinterpret_cast<const ip_hdr *>(ipr->iphdr);
    return s->src == h->src && s->dest == h->dest && s->id == h->id;
}

// Unlinks ipr through a pointer-to-pointer walk and frees the record only; its fragments must
// already be freed or handed on. The record is freed even when it is not found in the list.
void dequeue(ip_reassdata *ipr)
{
    tcpip_ctx &s = tcpip_state();
    ip_reassdata **pp = &s.reassdatagrams;
    while (*pp && *pp != ipr)
        pp = &(*pp)->next;
    if (*pp)
        *pp = ipr->next;
    tcpip_free(ipr);
}

// Frees a datagram's fragments; tells the sender when the first one is held.
// Returns the number of pbufs freed.
uint16_t free_datagram(ip_reassdata *ipr, bool send_icmp)
{
    tcpip_ctx &s = tcpip_state();
    uint16_t freed = 0;
    pbuf *p = ipr->p;
    // ICMP time exceeded goes out only when the held chain starts at offset 0. The saved header is
    // copied back over the link so the reply quotes a real header, and the link is read first
    // because that copy destroys it.
    if (p && send_icmp && get_link(p).start == 0) {
        reass_link l = get_link(p);
        std::memcpy(p->payload, ipr->iphdr, IP_HLEN);
        icmp_send_response(p, ICMP_TE, ICMP_TE_FRAG);
        p = l.next_pbuf;
        uint8_t c = pbuf_clen(ipr->p);
        freed = static_cast<uint16_t>(freed + c);
        pbuf_free(ipr->p);
    }
    while (p) {
        pbuf *next = get_link(p).next_pbuf;
        uint8_t c = pbuf_clen(p);
        TCPIP_CHECK("ip_reass_free_complete_datagram", "pbufs_freed + clen <= 0xffff", freed + c <= 0xffff);
        freed = static_cast<uint16_t>(freed + c);
        pbuf_free(p);
        p = next;
    }
    dequeue(ipr);
    TCPIP_CHECK("ip_reass_free_complete_datagram", "ip_reass_pbufcount >= clen", s.ip_reass_pbufcount >= freed);
    // The global count drops by exactly the pbufs released here, so it keeps matching what is
    // still held.
    s.ip_reass_pbufcount = static_cast<uint16_t>(s.ip_reass_pbufcount - freed);
    return freed;
}

// Evicts the oldest datagrams other than the fragment's own until `needed`
// pbufs fit. Returns false when no other datagram was left to evict.
bool remove_oldest(const ip_hdr *fraghdr, uint16_t needed)
{
    tcpip_ctx &s = tcpip_state();
    // Evicts one datagram per pass until the new pbufs fit. For example, with 9 held and needed 3,
    // the loop evicts until at most 7 remain.
    while (s.ip_reass_pbufcount + needed > IP_REASS_MAX_PBUFS) {
        ip_reassdata *oldest = nullptr;
        for (ip_reassdata *r = s.reassdatagrams; r; r = r->next) {
            // A fragment's own datagram is never chosen, so a fragment cannot evict the datagram
            // it is about to join.
            if (same_datagram(r, fraghdr))
                continue;
            // The list is newest first: on equal timers the later entry is older.
            if (!oldest || r->timer <= oldest->timer)
                oldest = r;
        }
        if (!oldest)
            return false;
        free_datagram(oldest, true);
    }
    return true;
}

ip_reassdata *new_datagram(const ip_hdr *fraghdr)
{
    tcpip_ctx &s = tcpip_state();
    auto *ipr = static_cast<ip_reassdata *>(tcpip_malloc(sizeof(ip_reassdata)));
    if (!ipr)
        return nullptr;
    std::memset(ipr, 0, sizeof(*ipr));
    // The timer starts at IP_REASS_MAXAGE and counts down in ip_reass_tmr. remove_oldest treats a
    // lower value as older.
    ipr->timer = IP_REASS_MAXAGE;
    // The header comes from whichever fragment arrived first. ip_reass replaces it when the
    // offset-0 fragment shows up.
    std::memcpy(ipr->iphdr, fraghdr, IP_HLEN);
    // New records go to the head, which keeps the list newest first for the tie-break in
    // remove_oldest.
    ipr->next = s.reassdatagrams;
    s.reassdatagrams = ipr;
    return ipr;
}

// Inserts p by its start offset; false when it duplicates or overlaps a held
// fragment (then p is still the caller's).
bool insert_fragment(ip_reassdata *ipr, pbuf *p, uint16_t start, uint16_t end)
{
    // Worked case: held fragments cover [0,8) and [16,24), and p brings [8,16). The walk stops at
    // [16,24) with prev at [0,8). prev ends at 8, which is not after 8, and q starts at 16, which
    // is not before 16, so p goes in between.
    pbuf *prev = nullptr;
    pbuf *q = ipr->p;
    while (q) {
        reass_link ql = get_link(q);
        if (start < ql.start)
            break;
        // A fragment that starts at, or inside, a held one is a duplicate or an overlap.
        if (start == ql.start || start < ql.end)
            return false;
        prev = q;
        q = ql.next_pbuf;
    }
    if (prev && get_link(prev).end > start)
        return false;
    // The new fragment may not run into the start of the next held fragment.
    if (q && end > get_link(q).start)
        return false;
    set_link(p, reass_link{q, start, end});
    if (prev) {
        reass_link pl = get_link(prev);
        pl.next_pbuf = p;
        set_link(prev, pl);
    } else {
        ipr->p = p;
    }
    return true;
}

// The chain must start at 0 and each fragment must begin where the previous one ended, for example
// [0,8)[8,16)[16,20) with datagram_len 20.
bool is_complete(const ip_reassdata *ipr)
{
    if (!(ipr->flags & IP_REASS_FLAG_LASTFRAG) || !ipr->p)
        return false;
    uint16_t expect = 0;
    for (pbuf *q = ipr->p; q;) {
        reass_link l = get_link(q);
        if (l.start != expect)
            return false;
        expect = l.end;
        q = l.next_pbuf;
    }
    // Fragments reaching past the announced end keep the datagram incomplete
    // (it leaves by eviction) rather than being trusted.
    return expect == ipr->datagram_len;
}

}  // namespace

pbuf *ip_reass(pbuf *p)
{
    tcpip_ctx &s = tcpip_state();
    auto *fh = static_cast<ip_hdr *>(p->payload);
    // Only 20-byte headers are accepted, because the link record and the rebuilt header both
    // assume exactly IP_HLEN bytes.
    if ((fh->v_hl & 0x0f) * 4 != IP_HLEN) {
        pbuf_free(p);
        return nullptr;
    }
    uint16_t off_field = tcpip_ntohs(fh->offset);
    // The offset field counts 8-byte units. For example, a field of 185 means byte offset 1480.
    uint32_t offset = static_cast<uint32_t>(off_field & IP_OFFMASK) * 8;
    uint32_t len = tcpip_ntohs(fh->len) - IP_HLEN;
    // A datagram must still fit a 16-bit total length once reassembled.
    if (offset + len > 0xffff - IP_HLEN) {
        pbuf_free(p);
        return nullptr;
    }
    uint8_t clen = pbuf_clen(p);
    // Room is made before the datagram is looked up. The count is checked again because
    // remove_oldest can stop with nothing left to evict.
    if (s.ip_reass_pbufcount + clen > IP_REASS_MAX_PBUFS) {
        if (!remove_oldest(fh, clen) || s.ip_reass_pbufcount + clen > IP_REASS_MAX_PBUFS) {
            pbuf_free(p);
            return nullptr;
        }
    }
    ip_reassdata *ipr = nullptr;
    for (ip_reassdata *r = s.reassdatagrams; r; r = r->next) {
        if (same_datagram(r, fh)) {
            ipr = r;
            break;
        }
    }
    if (!ipr) {
        ipr = new_datagram(fh);
        if (!ipr) {
            // When the record allocation fails, every other datagram is evicted (needed is the
            // whole limit) to free memory, and the allocation is tried once more.
            remove_oldest(fh, IP_REASS_MAX_PBUFS);
            ipr = new_datagram(fh);
        }
        if (!ipr) {
            pbuf_free(p);
            return nullptr;
        }
    } else if (offset == 0 && (tcpip_ntohs(reinterpret_cast<ip_hdr *>(ipr->iphdr)->offset) & IP_OFFMASK) != 0) {
        std::memcpy(ipr->iphdr, fh, IP_HLEN);
    }
    // A clear MF bit marks the fragment that fixes the datagram's total length.
    bool last = !(off_field & IP_MF);
    if (last && (ipr->flags & IP_REASS_FLAG_LASTFRAG) && ipr->datagram_len != offset + len) {
        pbuf_free(p);  // a second, different end: not believable
        return nullptr;
    }
    if (!insert_fragment(ipr, p, static_cast<uint16_t>(offset), static_cast<uint16_t>(offset + len))) {
        pbuf_free(p);
        return nullptr;
    }
    // The count grows only after a successful insert, so rejected fragments never inflate it.
    s.ip_reass_pbufcount = static_cast<uint16_t>(s.ip_reass_pbufcount + clen);
    if (last) {
        ipr->flags |= IP_REASS_FLAG_LASTFRAG;
        ipr->datagram_len = static_cast<uint16_t>(offset + len);
    }
    if (!is_complete(ipr))
        return nullptr;

    // The first fragment keeps its 20 header bytes for the restored header. Every later fragment
    // loses its header, where its link record lived.
    pbuf *first = ipr->p;
    pbuf *r = get_link(first).next_pbuf;
    std::memcpy(first->payload, ipr->iphdr, IP_HLEN);
    auto *h = static_cast<ip_hdr *>(first->payload);
    // Total length is data plus the header. Clearing offset also clears MF and DF. The checksum is
    // computed over the header with the chksum field set to zero.
    h->len = tcpip_htons(static_cast<uint16_t>(ipr->datagram_len + IP_HLEN));
    h->offset = 0;
    h->chksum = 0;
    h->chksum = inet_chksum(h, IP_HLEN);
    while (r) {
        pbuf *next = get_link(r).next_pbuf;
        pbuf_header(r, -static_cast<int16_t>(IP_HLEN));
        pbuf_cat(first, r);
        r = next;
    }
    // Only the record is freed; the fragments now belong to the returned chain.
    dequeue(ipr);
    uint8_t c = pbuf_clen(first);
    TCPIP_CHECK("ip_reass", "ip_reass_pbufcount >= clen", s.ip_reass_pbufcount >= c);
    s.ip_reass_pbufcount = static_cast<uint16_t>(s.ip_reass_pbufcount - c);
    return first;
}

// Ages every held datagram by one step and frees, with ICMP, those whose timer reaches zero. next
// is saved first because free_datagram frees r.
void ip_reass_tmr()
{
    tcpip_ctx &s = tcpip_state();
    ip_reassdata *r = s.reassdatagrams;
    while (r) {
        ip_reassdata *next = r->next;
        if (r->timer > 0)
            r->timer--;
        if (r->timer == 0)
            free_datagram(r, true);
        r = next;
    }
}

// Each call to free_datagram unlinks the head, so the loop ends when the list is empty.
void ip_reass_clear()
{
    tcpip_ctx &s = tcpip_state();
    while (s.reassdatagrams)
        free_datagram(s.reassdatagrams, false);
}

namespace {

// pc must stay the first member: ipfrag_free_pbuf_custom casts the pbuf pointer it receives back
// to frag_ref.
struct frag_ref {
    pbuf_custom pc;
    pbuf *original;
};

// Drops the reference on the source pbuf that ip_frag took when building this slice, then frees
// the slice record.
void ipfrag_free_pbuf_custom(pbuf *p)
{
    auto *fr = reinterpret_cast<frag_ref *>(p);
    if (fr->original)
        pbuf_free(fr->original);
    tcpip_free(fr);
}

}  // namespace

// Sends p as fragments through nif->output and leaves p with its header restored for the caller.
// It returns E_NOMEM when a header or slice cannot be allocated, and fragments already sent stay
// sent.
err_t ip_frag(pbuf *p, netif *nif, const ip4_addr *dest)
{
    TCPIP_CHECK("ip_frag", "this needs a pbuf in one piece!", p->len >= IP_HLEN);
    ip_hdr orig;
    std::memcpy(&orig, p->payload, IP_HLEN);
    // nfb is the number of whole 8-byte blocks each fragment carries. For example, an MTU of 1500
    // gives 185 blocks, which is 1480 data bytes.
    uint16_t nfb = static_cast<uint16_t>((nif->mtu - IP_HLEN) / 8);
    uint16_t off_field = tcpip_ntohs(orig.offset);
    // The original offset and MF are kept, so a packet that is already a fragment is split
    // consistently: offsets add to ofo, and MF stays set on every piece.
    uint16_t ofo = off_field & IP_OFFMASK;
    bool omf = off_field & IP_MF;
    uint32_t left = p->tot_len - IP_HLEN;
    // Hiding the header makes p's pieces hold data only, so the slices index data bytes directly.
    pbuf_header(p, -static_cast<int16_t>(IP_HLEN));
    pbuf *q = p;
    uint16_t qoff = 0;
    uint32_t pos = 0;
    err_t result = E_OK;
    while (left > 0) {
        // Example: 3000 data bytes with nfb 185 give fragments of 1480, 1480 and 40 bytes; only
        // the last one fits in the remainder.
        bool last = left <= static_cast<uint32_t>(nfb) * 8;
        uint16_t cop = static_cast<uint16_t>(last ? left : nfb * 8);
        pbuf *head = pbuf_alloc(PBUF_LAYER_LINK, IP_HLEN, PBUF_HEAP);
        if (!head) {
            result = E_NOMEM;
            break;
        }
        std::memcpy(head->payload, &orig, IP_HLEN);
        uint16_t need = cop;
        bool failed = false;
        while (need > 0) {
            // Skips pieces of the source chain that are used up, carrying qoff across fragments so
            // each slice starts where the previous one ended.
            while (q && qoff == q->len) {
                q = q->next;
                qoff = 0;
            }
            if (!q)
                break;
            uint16_t n = std::min<uint16_t>(need, static_cast<uint16_t>(q->len - qoff));
            auto *fr = static_cast<frag_ref *>(tcpip_malloc(sizeof(frag_ref)));
            if (!fr) {
                failed = true;
                break;
            }
            std::memset(fr, 0, sizeof(*fr));
            // The slice points into q's payload instead of copying it. pbuf_ref keeps q alive
            // until the custom free function releases it.
            fr->pc.p.payload = static_cast<uint8_t *>(q->payload) + qoff;
            fr->pc.p.len = fr->pc.p.tot_len = n;
            fr->pc.p.type = PBUF_EXT_REF;
            fr->pc.p.flags = PBUF_FLAG_CUSTOM;
            fr->pc.p.ref = 1;
            fr->pc.custom_free_function = ipfrag_free_pbuf_custom;
            fr->original = q;
            pbuf_ref(q);
            pbuf_cat(head, &fr->pc.p);
            qoff = static_cast<uint16_t>(qoff + n);
            need = static_cast<uint16_t>(need - n);
        }
        if (failed) {
            pbuf_free(head);
            result = E_NOMEM;
            break;
        }
        auto *h = static_cast<ip_hdr *>(head->payload);
        uint16_t o = static_cast<uint16_t>(ofo + pos / 8);
        // MF is set on every piece but the last, and also on the last when the packet being split
        // already had MF.
        if (!last || omf)
            o |= IP_MF;
        h->offset = tcpip_htons(o);
        h->len = tcpip_htons(static_cast<uint16_t>(cop + IP_HLEN));
        h->chksum = 0;
        h->chksum = inet_chksum(h, IP_HLEN);
        // The result of output is not checked. Freeing head afterwards drops this function's
        // reference to the fragment chain.
        nif->output(nif, head, dest);
        pbuf_free(head);
        left -= cop;
        pos += cop;
    }
    // Restores the 20 header bytes so p looks as it did on entry.
    pbuf_header(p, static_cast<int16_t>(IP_HLEN));
    return result;
}
