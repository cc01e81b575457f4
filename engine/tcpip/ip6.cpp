// IPv6 input/output, routing and source selection, ICMPv6 echo and errors,
// reassembly, and the parts of neighbour discovery that matter on a
// point-to-point link (path MTU, interface MTU, neighbour answers).
#include "engine/tcpip/ip6.h"

#include <cstring>

#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

constexpr uint16_t IP6_HLEN = 40;
constexpr uint8_t IP6_NEXTH_HOPBYHOP = 0;
constexpr uint8_t IP6_NEXTH_TCP = 6;
constexpr uint8_t IP6_NEXTH_ROUTING = 43;
constexpr uint8_t IP6_NEXTH_FRAGMENT = 44;
constexpr uint8_t IP6_NEXTH_ICMP6 = 58;
constexpr uint8_t IP6_NEXTH_NONE = 59;
constexpr uint8_t IP6_NEXTH_DESTOPTS = 60;

constexpr uint8_t ICMP6_PTB = 2;
constexpr uint8_t ICMP6_TE = 3;
constexpr uint8_t ICMP6_PP = 4;
constexpr uint8_t ICMP6_ECHO = 128;
constexpr uint8_t ICMP6_ER = 129;
constexpr uint8_t ICMP6_RS = 133;
constexpr uint8_t ICMP6_RA = 134;
constexpr uint8_t ICMP6_NS = 135;
constexpr uint8_t ICMP6_NA = 136;
constexpr uint8_t ICMP6_RD = 137;

// The fixed 40-byte header. The static_assert confirms there is no padding, so the struct can be
// laid directly over packet bytes.
struct ip6_hdr {
    uint32_t v_tc_fl;
    uint16_t plen;
    uint8_t nexth;
    uint8_t hoplim;
    ip_addr src;
    ip_addr dest;
};
static_assert(sizeof(ip6_hdr) == IP6_HLEN);

bool is_multicast(const ip_addr &a) { return a.addr[0] == 0xff; }
bool is_linklocal(const ip_addr &a) { return a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80; }
bool is_sitelocal(const ip_addr &a) { return a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0xc0; }
bool is_uniquelocal(const ip_addr &a) { return (a.addr[0] & 0xfe) == 0xfc; }
bool is_global(const ip_addr &a) { return (a.addr[0] & 0xe0) == 0x20; }
bool same_net64(const ip_addr &a, const ip_addr &b) { return std::memcmp(a.addr, b.addr, 8) == 0; }
// The low four bits of a multicast address's second byte give its scope.
bool mcast_scope(const ip_addr &a, uint8_t scope) { return a.addr[0] == 0xff && (a.addr[1] & 0x0f) == scope; }
bool is_any(const ip_addr &a) { return ip_addr_is_zero(a, true); }

// Matches ff01::1 and ff02::1, the interface-local and link-local all-nodes addresses.
bool is_allnodes(const ip_addr &a)
{
    static const uint8_t tail[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.addr[0] == 0xff && (a.addr[1] == 0x01 || a.addr[1] == 0x02) && std::memcmp(a.addr + 2, tail, 14) == 0;
}

// Compares the first 13 bytes with the ff02::1:ff00:0/104 prefix. accepted_by then matches the
// last 3 bytes against the node's own addresses.
bool is_solicited_node(const ip_addr &a)
{
    static const uint8_t head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    return std::memcmp(a.addr, head, 13) == 0;
}

// Returns the index of a valid address equal to a, or -1 when there is none.
int netif_has_valid(const netif *n, const ip_addr &a)
{
    for (int i = 0; i < NETIF_IP6_ADDRS; i++) {
        if (ip6_addr_isvalid(n->ip6_addr_state[i]) && ip_addr_eq(n->ip6_addr[i], a, true))
            return i;
    }
    return -1;
}

// Multicast is accepted only for all-nodes, or for a solicited-node group whose low 24 bits match
// one of n's valid addresses. Link-local unicast counts only when linklocal_ok is set, which
// ip6_input passes for the receiving interface alone.
bool accepted_by(const netif *n, const ip_addr &dest, bool linklocal_ok)
{
    if (!netif_is_up(n))
        return false;
    if (is_multicast(dest)) {
        if (is_allnodes(dest))
            return true;
        if (is_solicited_node(dest)) {
            for (int i = 0; i < NETIF_IP6_ADDRS; i++) {
                if (ip6_addr_isvalid(n->ip6_addr_state[i]) &&
                    std::memcmp(n->ip6_addr[i].addr + 13, dest.addr + 13, 3) == 0) {
                    return true;
                }
            }
        }
        return false;
    }
    if (is_linklocal(dest) && !linklocal_ok)
        return false;
    return netif_has_valid(n, dest) >= 0;
}

// Publishes the packet's interface, header and addresses in the shared context. icmp6_input,
// nd6_input and icmp6_send_response read them, and ip6_input clears them after dispatch.
void set_current(tcpip_ctx &s, netif *inp, const ip6_hdr *h, uint16_t hlen)
{
    s.current_netif = inp;
    s.current_iphdr = h;
    s.current_iphdr_len = hlen;
    s.current_is_ipv6 = 1;
    s.current_src = h->src;
    s.current_dst = h->dest;
}

void clear_current(tcpip_ctx &s)
{
    s.current_netif = nullptr;
    s.current_iphdr = nullptr;
    s.current_iphdr_len = 0;
    s.current_is_ipv6 = 0;
    std::memset(&s.current_src, 0, sizeof(s.current_src));
    std::memset(&s.current_dst, 0, sizeof(s.current_dst));
}

// ---- reassembly ----

struct frag_hdr {
    uint8_t nexth;
    uint8_t reserved;
    uint16_t offlg;  // offset (13 bits) << 3 | M
    uint32_t id;
};

struct reass_link {
    pbuf *next_pbuf;
    uint16_t start;
    uint16_t end;
};

reass_link get_link(const pbuf *p)
{
    reass_link l;
    std::memcpy(&l, p->payload, sizeof(l));
    return l;
}
void set_link(pbuf *p, const reass_link &l) { std::memcpy(p->payload, &l, sizeof(l)); }

// Frees every held fragment, subtracts its pbufs from the count, unlinks the record and frees it.
void free_reass(ip6_reassdata *ipr)
{
    ip6_state &st = tcpip_state().ip6;
    for (pbuf *q = ipr->p; q;) {
        pbuf *next = get_link(q).next_pbuf;
        uint8_t c = pbuf_clen(q);
        st.reass_pbufcount = static_cast<uint16_t>(st.reass_pbufcount - c);
        pbuf_free(q);
        q = next;
    }
    ip6_reassdata **pp = &st.reassdatagrams;
    while (*pp && *pp != ipr)
        pp = &(*pp)->next;
    if (*pp)
        *pp = ipr->next;
    tcpip_free(ipr);
}

// p is positioned at the fragment header; hdr is the packet's fixed header
// (in p's first piece, before the payload). Returns the complete datagram
// positioned at its fixed header, or null.
pbuf *ip6_reass(pbuf *p, const ip6_hdr *hdr, uint16_t frag_off_in_packet)
{
    ip6_state &st = tcpip_state().ip6;
    if (p->len < sizeof(frag_hdr)) {
        pbuf_free(p);
        return nullptr;
    }
    frag_hdr fh;
    std::memcpy(&fh, p->payload, sizeof(fh));
    uint16_t offlg = tcpip_ntohs(fh.offlg);
    // The 13-bit offset sits above 3 flag bits in 8-byte units, so masking with 0xfff8 gives the
    // byte offset directly. For example, 0x05c9 gives start 1480 with M set.
    uint32_t start = offlg & 0xfff8;
    uint32_t len = p->tot_len - sizeof(frag_hdr);
    // Only a fragment header placed directly after the 40-byte fixed header is reassembled; any
    // other frag_off_in_packet is dropped.
    if (start + len > 0xffff - IP6_HLEN || frag_off_in_packet != IP6_HLEN) {
        // Fragments behind other extension headers are not reassembled here.
        pbuf_free(p);
        return nullptr;
    }
    uint8_t clen = pbuf_clen(p);
    ip6_reassdata *ipr = nullptr;
    // A datagram is identified by identification, source and destination; the next header value is
    // not part of the match.
    for (ip6_reassdata *r = st.reassdatagrams; r; r = r->next) {
        const auto *rh = reinterpret_cast<const ip6_hdr *>(r->iphdr);
        if (r->identification == fh.id && ip_addr_eq(rh->src, hdr->src, true) &&
            ip_addr_eq(rh->dest, hdr->dest, true)) {
            ipr = r;
            break;
        }
    }
    // Evicts other datagrams, lowest timer first, until the fragment fits. When only this
    // fragment's own datagram is left, the fragment is dropped.
    while (st.reass_pbufcount + clen > IP6_REASS_MAX_PBUFS) {
        ip6_reassdata *oldest = nullptr;
        for (ip6_reassdata *r = st.reassdatagrams; r; r = r->next) {
            if (r != ipr && (!oldest || r->timer <= oldest->timer))
                oldest = r;
        }
        if (!oldest) {
            pbuf_free(p);
            return nullptr;
        }
        free_reass(oldest);
    }
    if (!ipr) {
        ipr = static_cast<ip6_reassdata *>(tcpip_malloc(sizeof(ip6_reassdata)));
        if (!ipr) {
            pbuf_free(p);
            return nullptr;
        }
        std::memset(ipr, 0, sizeof(*ipr));
        ipr->identification = fh.id;
        ipr->timer = 3;
        std::memcpy(ipr->iphdr, hdr, IP6_HLEN);
        ipr->next = st.reassdatagrams;
        st.reassdatagrams = ipr;
    }
    // The offset-0 fragment supplies the fixed header and the upper-layer next header used when
    // the datagram is rebuilt.
    if (start == 0) {
        std::memcpy(ipr->iphdr, hdr, IP6_HLEN);
        ipr->nexth = fh.nexth;
    }
    // Bit 0 of offlg is the M (more fragments) flag; when it is clear, this fragment ends the
    // datagram.
    bool last = !(offlg & 1);
    if (last) {
        // A second last fragment that announces a different end is dropped.
        if ((ipr->flags & 1) && ipr->datagram_len != start + len) {
            pbuf_free(p);
            return nullptr;
        }
    }
    // Insert by start; duplicates and overlaps are dropped.
    pbuf *prev = nullptr;
    pbuf *q = ipr->p;
    while (q && get_link(q).start < start) {
        prev = q;
        q = get_link(q).next_pbuf;
    }
    // Rejects a fragment whose end runs past the next held start, one that starts where a held
    // fragment starts (this also catches empty fragments), and one that begins inside the previous
    // fragment.
    if ((q && get_link(q).start < start + len) || (q && get_link(q).start == start) ||
        (prev && get_link(prev).end > start)) {
        pbuf_free(p);
        return nullptr;
    }
    set_link(p, reass_link{q, static_cast<uint16_t>(start), static_cast<uint16_t>(start + len)});
    if (prev) {
        reass_link pl = get_link(prev);
        pl.next_pbuf = p;
        set_link(prev, pl);
    } else {
        ipr->p = p;
    }
    st.reass_pbufcount = static_cast<uint16_t>(st.reass_pbufcount + clen);
    if (last) {
        ipr->flags |= 1;
        ipr->datagram_len = static_cast<uint16_t>(start + len);
    }
    if (!(ipr->flags & 1))
        return nullptr;
    // Reassembly is complete only when the fragments run without gaps from 0 to datagram_len.
    uint16_t expect = 0;
    for (pbuf *r = ipr->p; r; r = get_link(r).next_pbuf) {
        if (get_link(r).start != expect)
            return nullptr;
        expect = get_link(r).end;
    }
    if (expect != ipr->datagram_len)
        return nullptr;

    // Complete: the first fragment becomes the fixed header followed by the data.
    pbuf *first = ipr->p;
    pbuf *r = get_link(first).next_pbuf;
    // The fragment header is stripped and the 40 bytes in front of it are uncovered again. Those
    // bytes held the fixed header in the first fragment's pbuf, and the saved header is written
    // back there.
    pbuf_header(first, -static_cast<int16_t>(sizeof(frag_hdr)));
    TCPIP_CHECK("ip6_reass", "ip6_reass: moving p->payload to ip6 header failed\n", pbuf_header(first, IP6_HLEN) == 0);
    auto *h = static_cast<ip6_hdr *>(first->payload);
    std::memcpy(h, ipr->iphdr, IP6_HLEN);
    // The payload length becomes the reassembled length, and nexth resumes at the upper layer
    // named by the offset-0 fragment header.
    h->plen = tcpip_htons(ipr->datagram_len);
    h->nexth = ipr->nexth;
    while (r) {
        pbuf *next = get_link(r).next_pbuf;
        // Later fragments drop their fragment header so only their data is appended.
        pbuf_header(r, -static_cast<int16_t>(sizeof(frag_hdr)));
        pbuf_cat(first, r);
        r = next;
    }
    st.reass_pbufcount = static_cast<uint16_t>(st.reass_pbufcount - pbuf_clen(first));
    // p is cleared before the record is freed; the pbufs now belong to the returned chain.
    ipr->p = nullptr;
    ip6_reassdata **pp = &st.reassdatagrams;
    while (*pp && *pp != ipr)
        pp = &(*pp)->next;
    if (*pp)
        *pp = ipr->next;
    tcpip_free(ipr);
    return first;
}

// ---- neighbour discovery (lean) ----

int find_neighbor(const ip_addr &a)
{
    ip6_state &st = tcpip_state().ip6;
    for (int i = 0; i < ND6_NUM_NEIGHBORS; i++) {
        if (st.neighbors[i].state != ND6_NO_ENTRY && ip_addr_eq(st.neighbors[i].next_hop, a, true))
            return i;
    }
    return -1;
}

// Takes the first free slot in the INCOMPLETE state. It returns -1 when the table is full; no
// entry is evicted.
int new_neighbor(const ip_addr &a, netif *nif)
{
    ip6_state &st = tcpip_state().ip6;
    for (int i = 0; i < ND6_NUM_NEIGHBORS; i++) {
        if (st.neighbors[i].state == ND6_NO_ENTRY) {
            std::memset(&st.neighbors[i], 0, sizeof(st.neighbors[i]));
            st.neighbors[i].next_hop = a;
            st.neighbors[i].nif = nif;
            st.neighbors[i].state = ND6_INCOMPLETE;
            return i;
        }
    }
    return -1;
}

// Returns the used entry for a. Otherwise, with create set, it clears and reuses the last unused
// slot in the table, or slot 0 when every slot is in use. A new entry's next hop is the
// destination itself.
nd6_destination_entry *find_destination(const ip_addr &a, bool create)
{
    ip6_state &st = tcpip_state().ip6;
    nd6_destination_entry *oldest = &st.destinations[0];
    for (auto &d : st.destinations) {
        if (d.used && ip_addr_eq(d.destination, a, true))
            return &d;
        if (!d.used)
            oldest = &d;
    }
    if (!create)
        return nullptr;
    std::memset(oldest, 0, sizeof(*oldest));
    oldest->used = 1;
    oldest->destination = a;
    oldest->next_hop = a;
    return oldest;
}

// Link-layer option (kind 1 source, 2 target) of an ND message, or null.
const uint8_t *find_lladdr_option(const uint8_t *opts, size_t len, uint8_t kind)
{
    size_t off = 0;
    while (off + 2 <= len) {
        uint8_t olen = opts[off + 1];
        if (olen == 0 || off + olen * 8u > len)
            return nullptr;
        if (opts[off] == kind)
            return opts + off + 2;
        off += olen * 8u;
    }
    return nullptr;
}

// The checksum field is zeroed, then filled with the pseudo-header checksum over the whole
// message. A null src becomes the unspecified address, which ip6_output_if replaces by a selected
// source. Hop limit is 255.
void send_icmp6(netif *nif, pbuf *q, const ip_addr *src, const ip_addr *dst)
{
    ip_addr s = src ? *src : ip_addr{};
    auto *m = static_cast<uint8_t *>(q->payload);
    m[2] = m[3] = 0;
    uint16_t ck = ip6_chksum_pseudo(q, s, *dst, IP6_NEXTH_ICMP6, q->tot_len);
    std::memcpy(m + 2, &ck, 2);
    ip6_output_if(q, &s, dst, 255, 0, IP6_NEXTH_ICMP6, nif);
}

void send_na(netif *nif, const ip_addr &target, const ip_addr &dst, uint8_t flags)
{
    // 24 bytes of advertisement, plus an 8-byte target link-layer option when the interface has a
    // hardware address.
    pbuf *q = pbuf_alloc(PBUF_LAYER_IP, 24 + (nif->hwaddr_len ? 8 : 0), PBUF_HEAP);
    if (!q)
        return;
    auto *m = static_cast<uint8_t *>(q->payload);
    std::memset(m, 0, q->len);
    m[0] = ICMP6_NA;
    // Flag byte: 0x20 is override and 0x40 is solicited, so 0x60 sets both.
    m[4] = flags;
    std::memcpy(m + 8, target.addr, 16);
    if (nif->hwaddr_len) {
        // Option type 2 (target link-layer address), length 1 unit, followed by 6 hardware address
        // bytes.
        m[24] = 2;
        m[25] = 1;
        std::memcpy(m + 26, nif->hwaddr, 6);
    }
    // The source is the interface's first address when it is valid; otherwise it is left for
    // ip6_output_if to select.
    const ip_addr *src = ip6_addr_isvalid(nif->ip6_addr_state[0]) ? &nif->ip6_addr[0] : nullptr;
    send_icmp6(nif, q, src, &dst);
    pbuf_free(q);
}

void nd6_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    ip6_state &st = s.ip6;
    auto *m = static_cast<const uint8_t *>(p->payload);
    size_t len = p->len;  // ND messages are read from the first piece only
    switch (m[0]) {
        case ICMP6_PTB: {
            // 48 bytes is the 8-byte ICMP header plus the quoted 40-byte header. The quoted
            // destination sits at offset 8 + 24. The MTU is clamped to the range from IP6_MIN_MTU
            // to 0xffff.
            if (len < 48)
                break;
            uint32_t mtu;
            std::memcpy(&mtu, m + 4, 4);
            mtu = tcpip_ntohl(mtu);
            ip_addr dest;
            std::memcpy(dest.addr, m + 8 + 24, 16);
            nd6_destination_entry *d = find_destination(dest, true);
            d->pmtu = static_cast<uint16_t>(mtu > 0xffff ? 0xffff : (mtu < IP6_MIN_MTU ? IP6_MIN_MTU : mtu));
            break;
        }
        case ICMP6_RA: {
            if (len < 16)
                break;
            // The sender of a router advertisement is recorded as a neighbor and a router. When
            // the neighbor or router table is full, the message is ignored.
            int ni = find_neighbor(s.current_src);
            if (ni < 0)
                ni = new_neighbor(s.current_src, inp);
            if (ni < 0)
                break;
            st.neighbors[ni].isrouter = 1;
            nd6_router_entry *router = nullptr;
            for (auto &r : st.routers) {
                // Router entries store the neighbor index plus one, so a zero value means a free
                // slot.
                if (r.neighbor == ni + 1)
                    router = &r;
            }
            if (!router) {
                for (auto &r : st.routers) {
                    if (r.neighbor == 0) {
                        router = &r;
                        break;
                    }
                }
            }
            if (!router)
                break;
            router->neighbor = ni + 1;  // 0 marks a free slot
            // Bytes 6-7 give the router lifetime and byte 5 the flags. A zero reachable time or
            // retransmit timer means unspecified, so the current value is kept.
            router->invalidation_timer = static_cast<uint32_t>((m[6] << 8) | m[7]);
            router->flags = m[5];
            uint32_t reach, retrans;
            std::memcpy(&reach, m + 8, 4);
            std::memcpy(&retrans, m + 12, 4);
            if (reach)
                st.reachable_time = tcpip_ntohl(reach);
            if (retrans)
                st.retrans_timer = tcpip_ntohl(retrans);
            size_t off = 16;
            while (off + 2 <= len) {
                uint8_t kind = m[off], olen = m[off + 1];
                if (olen == 0 || off + olen * 8u > len)
                    break;
                // A source link-layer option fills in the address only while the entry is still
                // incomplete.
                if (kind == 1 && st.neighbors[ni].state == ND6_INCOMPLETE) {
                    std::memcpy(st.neighbors[ni].lladdr, m + off + 2, 6);
                    st.neighbors[ni].state = ND6_REACHABLE;
                } else if (kind == 3 && olen == 4 && (m[off + 3] & 0x80)) {
                    ip_addr prefix{};
                    std::memcpy(prefix.addr, m + off + 16, 8);
                    uint32_t valid;
                    std::memcpy(&valid, m + off + 4, 4);
                    nd6_prefix_entry *slot = nullptr;
                    for (auto &e : st.prefixes) {
                        if (e.nif && same_net64(e.prefix, prefix))
                            slot = &e;
                    }
                    for (auto &e : st.prefixes) {
                        if (!slot && !e.nif)
                            slot = &e;
                    }
                    if (slot) {
                        slot->prefix = prefix;
                        slot->nif = inp;
                        slot->invalidation_timer = tcpip_ntohl(valid);
                    }
                } else if (kind == 5 && olen == 1) {
                    uint32_t mtu;
                    std::memcpy(&mtu, m + off + 4, 4);
                    mtu = tcpip_ntohl(mtu);
                    // MTU option values outside IP6_MIN_MTU to 0xffff are ignored.
                    if (mtu >= IP6_MIN_MTU && mtu <= 0xffff)
                        inp->mtu = static_cast<uint16_t>(mtu);
                }
                off += olen * 8u;
            }
            break;
        }
        case ICMP6_NS: {
            if (len < 24)
                break;
            ip_addr target;
            std::memcpy(target.addr, m + 8, 16);
            int idx = -1;
            for (int i = 0; i < NETIF_IP6_ADDRS; i++) {
                uint8_t state = inp->ip6_addr_state[i];
                // A tentative address counts only when the solicitation comes from the unspecified
                // address, which is another node probing for the same address.
                bool usable = ip6_addr_isvalid(state) || (is_any(s.current_src) && (state & IP6_ADDR_TENTATIVE));
                if (usable && ip_addr_eq(inp->ip6_addr[i], target, true))
                    idx = i;
            }
            if (idx < 0)
                break;
            // A probe for our address ends our own tentative claim. The answer goes to ff02::1
            // with only the override flag set.
            if (is_any(s.current_src)) {
                // Another node probes for this address.
                if (inp->ip6_addr_state[idx] & IP6_ADDR_TENTATIVE)
                    inp->ip6_addr_state[idx] = 0;
                ip_addr all{};
                all.addr[0] = 0xff;
                all.addr[1] = 0x02;
                all.addr[15] = 1;
                send_na(inp, target, all, 0x20);
                break;
            }
            // An ordinary solicitation must carry the sender's link-layer address. The sender is
            // recorded in DELAY with counter 5000, and the reply goes back to it, solicited and
            // with override.
            const uint8_t *ll = find_lladdr_option(m + 24, len - 24, 1);
            if (!ll)
                break;
            int ni = find_neighbor(s.current_src);
            if (ni < 0)
                ni = new_neighbor(s.current_src, inp);
            if (ni >= 0) {
                std::memcpy(st.neighbors[ni].lladdr, ll, 6);
                st.neighbors[ni].state = ND6_DELAY;
                st.neighbors[ni].counter = 5000;
            }
            send_na(inp, target, s.current_src, 0x60);  // solicited, override
            break;
        }
        case ICMP6_NA: {
            if (len < 24)
                break;
            ip_addr target;
            std::memcpy(target.addr, m + 8, 16);
            // An advertisement sent to multicast for one of our valid addresses means another node
            // holds it, so our address is invalidated.
            if (is_multicast(s.current_dst)) {
                int i = netif_has_valid(inp, target);
                if (i >= 0)
                    inp->ip6_addr_state[i] = 0;  // someone else holds it
                break;
            }
            int ni = find_neighbor(target);
            if (ni < 0)
                break;
            const uint8_t *ll = find_lladdr_option(m + 24, len - 24, 2);
            // The link-layer address is replaced only when override is set or while the entry is
            // still incomplete. The entry becomes REACHABLE either way.
            if (ll && ((m[4] & 0x20) || st.neighbors[ni].state == ND6_INCOMPLETE))
                std::memcpy(st.neighbors[ni].lladdr, ll, 6);
            st.neighbors[ni].state = ND6_REACHABLE;
            st.neighbors[ni].counter = st.reachable_time;
            // queued is cleared before sending, and the packet is freed after output_ip6 returns.
            while (st.neighbors[ni].queued) {
                pbuf *q = st.neighbors[ni].queued;
                st.neighbors[ni].queued = nullptr;
                if (inp->output_ip6)
                    inp->output_ip6(inp, q, &target);
                pbuf_free(q);
            }
            break;
        }
        // A redirect makes target the next hop for dest and records target's link-layer address
        // when the message carries one.
        case ICMP6_RD: {
            if (len < 40)
                break;
            ip_addr target, dest;
            std::memcpy(target.addr, m + 8, 16);
            std::memcpy(dest.addr, m + 24, 16);
            nd6_destination_entry *d = find_destination(dest, true);
            d->next_hop = target;
            const uint8_t *ll = find_lladdr_option(m + 40, len - 40, 2);
            if (ll) {
                int ni = find_neighbor(target);
                if (ni < 0)
                    ni = new_neighbor(target, inp);
                if (ni >= 0) {
                    std::memcpy(st.neighbors[ni].lladdr, ll, 6);
                    st.neighbors[ni].state = ND6_REACHABLE;
                }
            }
            break;
        }
        default:
            break;
    }
}

void icmp6_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    // A valid message sums to zero over the pseudo-header and the whole payload, so any other
    // result drops it.
    if (p->len < 8 || ip6_chksum_pseudo(p, s.current_src, s.current_dst, IP6_NEXTH_ICMP6, p->tot_len) != 0) {
        pbuf_free(p);
        return;
    }
    uint8_t type = static_cast<uint8_t *>(p->payload)[0];
    switch (type) {
        case ICMP6_PTB:
        case ICMP6_RA:
        case ICMP6_NS:
        case ICMP6_NA:
        case ICMP6_RD:
            nd6_input(p, inp);
            break;
        case ICMP6_RS:
            break;  // we are no router
        case ICMP6_ECHO: {
            // Echo requests to multicast get no reply.
            if (is_multicast(s.current_dst))
                break;
            // The reply copies the whole request, changes its type, and swaps the addresses;
            // send_icmp6 recomputes the checksum.
            pbuf *r = pbuf_alloc(PBUF_LAYER_IP, p->tot_len, PBUF_HEAP);
            if (!r)
                break;
            pbuf_copy(r, p);
            static_cast<uint8_t *>(r->payload)[0] = ICMP6_ER;
            ip_addr src = s.current_dst, dst = s.current_src;
            send_icmp6(inp, r, &src, &dst);
            pbuf_free(r);
            break;
        }
        default:
            break;
    }
    // p is freed here on every path; nd6_input only reads it.
    pbuf_free(p);
}

}  // namespace

// Builds an 8-byte ICMPv6 header with data in bytes 4-7, followed by the first 48 bytes of p,
// which are the quoted fixed header and 8 more bytes. The offending source and destination are
// read from header offsets 8 and 24.
void icmp6_send_response(pbuf *p, uint8_t code, uint32_t data, uint8_t type)
{
    tcpip_ctx &s = tcpip_state();
    pbuf *q = pbuf_alloc(PBUF_LAYER_IP, 56, PBUF_HEAP);
    if (!q)
        return;
    auto *m = static_cast<uint8_t *>(q->payload);
    std::memset(m, 0, 56);
    m[0] = type;
    m[1] = code;
    uint32_t d = tcpip_htonl(data);
    std::memcpy(m + 4, &d, 4);
    pbuf_copy_partial(p, m + 8, 48, 0);
    ip_addr orig_src, orig_dst;
    pbuf_copy_partial(p, orig_src.addr, 16, 8);
    pbuf_copy_partial(p, orig_dst.addr, 16, 24);
    netif *nif;
    const ip_addr *src;
    // Inside input processing, the reply leaves on the receiving interface from a source chosen
    // for the offender. Outside input processing, or for time exceeded code 1, the route comes
    // from the quoted addresses and the reply is sent from the quoted destination.
    if (s.current_netif && !(type == ICMP6_TE && code == 1)) {
        nif = s.current_netif;
        src = ip6_select_source_address(nif, &orig_src);
    } else {
        nif = ip6_route(&orig_dst, &orig_src);
        src = &orig_dst;
    }
    if (nif && src) {
        ip_addr from = *src;
        send_icmp6(nif, q, &from, &orig_src);
    }
    pbuf_free(q);
}

err_t ip6_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    if (p->len < IP6_HLEN) {
        pbuf_free(p);
        return E_OK;
    }
    auto *h = static_cast<ip6_hdr *>(p->payload);
    uint16_t plen = tcpip_ntohs(h->plen);
    // The version must be 6, and the payload length must fit in the received bytes; anything after
    // it is trimmed by pbuf_realloc.
    if ((static_cast<uint8_t *>(p->payload)[0] >> 4) != 6 || IP6_HLEN + plen > p->tot_len) {
        pbuf_free(p);
        return E_OK;
    }
    pbuf_realloc(p, static_cast<uint16_t>(IP6_HLEN + plen));

    // The receiving interface accepts link-local too. Other interfaces are tried only for unicast
    // and never for link-local.
    bool accepted = accepted_by(inp, h->dest, true);
    if (!accepted && !is_multicast(h->dest)) {
        for (netif *n = s.netif_list; n && !accepted; n = n->next) {
            if (n != inp)
                accepted = accepted_by(n, h->dest, false);
        }
    }
    // An unspecified source is allowed only toward a solicited-node group, as in duplicate address
    // probes.
    if (is_any(h->src) && !is_solicited_node(h->dest)) {
        pbuf_free(p);
        return E_OK;
    }
    if (!accepted) {
        // On an interface with NETIF_ANY_DEST_TCP, unaccepted TCP is still taken; every other
        // unaccepted packet is dropped.
        if (!((inp->flags & NETIF_ANY_DEST_TCP) && h->nexth == IP6_NEXTH_TCP)) {
            pbuf_free(p);
            return E_OK;
        }
    }

    uint8_t nexth = h->nexth;
    uint16_t hlen = IP6_HLEN;
    pbuf_header(p, -static_cast<int16_t>(IP6_HLEN));
    bool walking = true;
    while (walking) {
        switch (nexth) {
            case IP6_NEXTH_HOPBYHOP:
            case IP6_NEXTH_ROUTING:
            case IP6_NEXTH_DESTOPTS: {
                if (!accepted || p->len < 2) {  // TCP taken for another address only without extension headers
                    pbuf_free(p);
                    return E_OK;
                }
                auto *e = static_cast<uint8_t *>(p->payload);
                // The length byte counts 8-byte units beyond the first 8, so 0 means 8 bytes. The
                // whole header must lie in the first piece.
                uint16_t elen = static_cast<uint16_t>((e[1] + 1) * 8);
                if (elen > p->len) {
                    pbuf_free(p);
                    return E_OK;
                }
                nexth = e[0];
                hlen = static_cast<uint16_t>(hlen + elen);
                pbuf_header(p, -static_cast<int16_t>(elen));
                break;
            }
            case IP6_NEXTH_FRAGMENT: {
                if (!accepted || p->len < sizeof(frag_hdr)) {
                    pbuf_free(p);
                    return E_OK;
                }
                frag_hdr fh;
                std::memcpy(&fh, p->payload, sizeof(fh));
                // Masking keeps the offset and M. Zero means a fragment header on an unfragmented
                // packet, which is skipped without reassembly.
                if ((tcpip_ntohs(fh.offlg) & 0xfff9) == 0) {
                    nexth = fh.nexth;
                    hlen = static_cast<uint16_t>(hlen + sizeof(frag_hdr));
                    pbuf_header(p, -static_cast<int16_t>(sizeof(frag_hdr)));
                    break;
                }
                // ip6_reass takes p. h and nexth are re-read from the returned chain, and hlen
                // restarts at 40 because only fragment headers directly after the fixed header get
                // this far.
                p = ip6_reass(p, h, hlen);
                if (!p)
                    return E_OK;
                h = static_cast<ip6_hdr *>(p->payload);
                nexth = h->nexth;
                hlen = IP6_HLEN;
                pbuf_header(p, -static_cast<int16_t>(IP6_HLEN));
                break;
            }
            case IP6_NEXTH_NONE:
                pbuf_free(p);
                return E_OK;
            default:
                walking = false;
                break;
        }
    }

    // The context is set before dispatch so the upper layers can read the addresses; tcp_input and
    // icmp6_input take ownership of p.
    set_current(s, inp, h, hlen);
    switch (nexth) {
        case IP6_NEXTH_TCP:
            tcp_input(p, inp);
            break;
        case IP6_NEXTH_ICMP6:
            icmp6_input(p, inp);
            break;
        default:
            if (!is_multicast(h->dest)) {
                // Point at the unrecognised next header field; uncovering the walked
                // headers again cannot fail (they lie in the first piece).
                pbuf_header(p, static_cast<int16_t>(hlen));
                // Parameter problem code 1. Its pointer is 6, the next header field of the fixed
                // header, when no extension header was walked, and hlen otherwise.
                icmp6_send_response(p, 1, hlen == IP6_HLEN ? 6u : static_cast<uint32_t>(hlen), ICMP6_PP);
            }
            pbuf_free(p);
            break;
    }
    clear_current(s);
    return E_OK;
}

// Tries, in order: the only interface; for link-local, the interface owning src or the default; an
// up interface sharing dest's /64; the interface of any known router; the owner of src; and
// finally the default.
netif *ip6_route(const ip_addr *src, const ip_addr *dest)
{
    tcpip_ctx &s = tcpip_state();
    if (s.netif_list && !s.netif_list->next)
        return s.netif_list;
    if (is_linklocal(*dest)) {
        if (src) {
            for (netif *n = s.netif_list; n; n = n->next) {
                if (netif_is_up(n) && netif_has_valid(n, *src) >= 0)
                    return n;
            }
        }
        return s.netif_default;
    }
    for (netif *n = s.netif_list; n; n = n->next) {
        if (!netif_is_up(n))
            continue;
        for (int i = 0; i < NETIF_IP6_ADDRS; i++) {
            if (ip6_addr_isvalid(n->ip6_addr_state[i]) && same_net64(n->ip6_addr[i], *dest))
                return n;
        }
    }
    for (auto &r : s.ip6.routers) {
        if (r.neighbor > 0 && s.ip6.neighbors[r.neighbor - 1].nif)
            return s.ip6.neighbors[r.neighbor - 1].nif;
    }
    if (src) {
        for (netif *n = s.netif_list; n; n = n->next) {
            if (netif_is_up(n) && netif_has_valid(n, *src) >= 0)
                return n;
        }
    }
    return s.netif_default;
}

// Picks a valid address of the matching scope. Link-local and scope 1 or 2 multicast take any
// link-local address. Site-local and unique-local must share dest's /64. Global prefers the same
// /64, then any global. Anything else needs a valid address in the same /64. It returns null when
// nothing fits.
const ip_addr *ip6_select_source_address(netif *nif, const ip_addr *dest)
{
    auto pick = [&](bool (*kind)(const ip_addr &), bool same64) -> const ip_addr * {
        for (int i = 0; i < NETIF_IP6_ADDRS; i++) {
            if (!ip6_addr_isvalid(nif->ip6_addr_state[i]) || !kind(nif->ip6_addr[i]))
                continue;
            if (!same64 || same_net64(nif->ip6_addr[i], *dest))
                return &nif->ip6_addr[i];
        }
        return nullptr;
    };
    if (is_linklocal(*dest) || mcast_scope(*dest, 1) || mcast_scope(*dest, 2))
        return pick(is_linklocal, false);
    if (is_sitelocal(*dest) || mcast_scope(*dest, 5))
        return pick(is_sitelocal, true);
    if (is_uniquelocal(*dest) || mcast_scope(*dest, 8))
        return pick(is_uniquelocal, true);
    if (is_global(*dest) || mcast_scope(*dest, 0xe)) {
        const ip_addr *a = pick(is_global, true);
        return a ? a : pick(is_global, false);
    }
    return pick([](const ip_addr &) { return true; }, true);
}

// With dest null, p already carries its header and is sent as is. Otherwise a 40-byte header is
// prepended, and an unspecified src is replaced by a selected source. A null src leaves the source
// all zero.
err_t ip6_output_if(pbuf *p, const ip_addr *src, const ip_addr *dest, uint8_t hl, uint8_t tc, uint8_t nexth, netif *nif)
{
    TCPIP_CHECK("ip6_output_if", "p->ref == 1", p->ref == 1);
    ip_addr dst_addr;
    if (dest) {
        ip_addr from{};
        if (src && !is_any(*src)) {
            from = *src;
        } else if (src) {
            const ip_addr *sel = ip6_select_source_address(nif, dest);
            if (!sel)
                return E_NOROUTE;
            from = *sel;
        }
        // E_BUFFER means p has no room in front for the header.
        if (pbuf_header(p, IP6_HLEN))
            return E_BUFFER;
        auto *h = static_cast<ip6_hdr *>(p->payload);
        // Version 6 goes in the top 4 bits and the traffic class in the next 8; the flow label is
        // 0.
        h->v_tc_fl = tcpip_htonl((6u << 28) | (static_cast<uint32_t>(tc) << 20));
        h->plen = tcpip_htons(static_cast<uint16_t>(p->tot_len - IP6_HLEN));
        h->nexth = nexth;
        h->hoplim = hl;
        h->dest = *dest;
        h->src = from;
        dst_addr = *dest;
    } else {
        dst_addr = static_cast<ip6_hdr *>(p->payload)->dest;
    }
    if (!nif->output_ip6)
        return E_NOROUTE;
    return nif->output_ip6(nif, p, &dst_addr);
}

err_t ip6_output(pbuf *p, const ip_addr *src, const ip_addr *dest, uint8_t hl, uint8_t tc, uint8_t nexth)
{
    netif *nif = ip6_route(src, dest);
    if (!nif)
        return E_NOROUTE;
    return ip6_output_if(p, src, dest, hl, tc, nexth, nif);
}

// A hint about addr marks the neighbor for its next hop (or for addr itself) reachable for
// reachable_time.
void nd6_reachability_hint(const ip_addr *addr)
{
    tcpip_ctx &s = tcpip_state();
    nd6_destination_entry *d = find_destination(*addr, false);
    int ni = find_neighbor(d ? d->next_hop : *addr);
    if (ni >= 0) {
        s.ip6.neighbors[ni].state = ND6_REACHABLE;
        s.ip6.neighbors[ni].counter = s.ip6.reachable_time;
    }
}

// A learned path MTU wins, then the interface MTU, then IP6_MIN_MTU.
uint16_t nd6_get_destination_mtu(const ip_addr *dest, netif *nif)
{
    nd6_destination_entry *d = find_destination(*dest, false);
    if (d && d->pmtu)
        return d->pmtu;
    if (nif && nif->mtu)
        return nif->mtu;
    return IP6_MIN_MTU;
}

void ip6_state_clear()
{
    tcpip_ctx &s = tcpip_state();
    // Fragments and queued packets are freed before the memset, which would otherwise lose the
    // only pointers to them.
    while (s.ip6.reassdatagrams)
        free_reass(s.ip6.reassdatagrams);
    for (auto &n : s.ip6.neighbors) {
        if (n.queued)
            pbuf_free(n.queued);
    }
    std::memset(&s.ip6, 0, sizeof(s.ip6));
}
