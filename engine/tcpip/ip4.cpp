/*
 * Receives, validates and dispatches IPv4 packets to ICMP or TCP, and builds and routes outgoing
 * ones. During dispatch ip_input stores the interface, header and addresses in the tcpip context
 * for the protocol handlers and clears them afterwards. Output either prepends a fresh 20-byte
 * header or sends one the caller built, then hands the packet to fragmentation or the interface.
 */
#include "engine/tcpip/ip4.h"

#include <cstring>

#include "engine/tcpip/icmp.h"
#include "engine/tcpip/ip4_frag.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"

bool ip4_addr_isbroadcast(uint32_t addr, const netif *nif)
{
    // Zero and all-ones count as broadcast on every interface; a directed broadcast needs a
    // broadcast-capable interface and the same subnet with all host bits set, for example .255
    // under mask 255.255.255.0.
    if (addr == 0 || addr == 0xffffffffu)
        return true;
    if (!(nif->flags & NETIF_BROADCAST))
        return false;
    if (addr == nif->ipaddr.addr)
        return false;
    uint32_t mask = nif->netmask.addr;
    return (addr & mask) == (nif->ipaddr.addr & mask) && (addr & ~mask) == (0xffffffffu & ~mask);
}

netif *ip_route(const ip4_addr *dest)
{
    tcpip_ctx &s = tcpip_state();
    // The first up interface whose subnet holds the destination wins, in list order; the default
    // interface is only the fallback.
    for (netif *n = s.netif_list; n; n = n->next) {
        if (netif_is_up(n) && (dest->addr & n->netmask.addr) == (n->ipaddr.addr & n->netmask.addr))
            return n;
    }
    if (s.netif_default && netif_is_up(s.netif_default))
        return s.netif_default;
    return nullptr;
}

namespace {

bool is_for_netif(uint32_t dest, const netif *n)
{
    // An interface that is down or has no address accepts nothing.
    if (!netif_is_up(n) || n->ipaddr.addr == 0)
        return false;
    return dest == n->ipaddr.addr || ip4_addr_isbroadcast(dest, n);
}

void clear_current(tcpip_ctx &s)
{
    s.current_netif = nullptr;
    s.current_iphdr = nullptr;
    s.current_iphdr_len = 0;
    std::memset(&s.current_src, 0, sizeof(s.current_src));
    std::memset(&s.current_dst, 0, sizeof(s.current_dst));
    s.current_is_ipv6 = 0;
}

}  // namespace

err_t ip_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    // Anything shorter than a minimal header, or claiming a header shorter than
    // one, is refused before a field beyond the data is read.
    if (p->len < IP_HLEN) {
        pbuf_free(p);
        return E_OK;
    }
    auto *iph = static_cast<ip_hdr *>(p->payload);
    if ((iph->v_hl >> 4) != 4) {
        pbuf_free(p);
        return E_OK;
    }
    // IHL counts 32-bit words: v_hl 0x45 gives 20.
    uint16_t hlen = static_cast<uint16_t>((iph->v_hl & 0x0f) * 4);
    uint16_t tot = tcpip_ntohs(iph->len);
    // The header must fit in the first piece, and the total length must cover the header and not
    // exceed the data received.
    if (hlen < IP_HLEN || hlen > p->len || tot > p->tot_len || tot < hlen) {
        pbuf_free(p);
        return E_OK;
    }
    if (inet_chksum(iph, hlen) != 0) {
        pbuf_free(p);
        return E_OK;
    }
    // Drops trailing link padding beyond the IP total length.
    pbuf_realloc(p, tot);

    uint32_t dest = iph->dest;
    netif *match = nullptr;
    if (is_for_netif(dest, inp)) {
        match = inp;
    } else {
        for (netif *n = s.netif_list; n; n = n->next) {
            if (n != inp && is_for_netif(dest, n)) {
                match = n;
                break;
            }
        }
    }
    if (ip4_addr_isbroadcast(iph->src, inp) || ip4_addr_ismulticast(iph->src)) {
        pbuf_free(p);
        return E_OK;
    }
    if (!match) {
        // Interfaces flagged NETIF_ANY_DEST_TCP take TCP for any destination.
        if ((inp->flags & NETIF_ANY_DEST_TCP) && iph->proto == IP_PROTO_TCP) {
            match = inp;
        } else {
            pbuf_free(p);
            return E_OK;
        }
    }
    // The offset field is in network order, so the mask is converted too; a null result leaves
    // nothing to deliver now.
    if ((iph->offset & tcpip_htons(IP_OFFMASK | IP_MF)) != 0) {
        p = ip_reass(p);
        if (!p)
            return E_OK;
        iph = static_cast<ip_hdr *>(p->payload);
        hlen = IP_HLEN;
    }

    // icmp_input reads these; clear_current resets them after the handler returns.
    s.current_netif = inp;
    s.current_iphdr = iph;
    s.current_iphdr_len = hlen;
    s.current_is_ipv6 = 0;
    ip_addr_set4(s.current_src, iph->src);
    ip_addr_set4(s.current_dst, iph->dest);
    pbuf_header(p, static_cast<int16_t>(-hlen));

    switch (iph->proto) {
        case IP_PROTO_ICMP:
            icmp_input(p, inp);
            break;
        case IP_PROTO_TCP:
            tcp_input(p, inp);
            break;
        default:
            if (!ip4_addr_isbroadcast(iph->dest, inp) && !ip4_addr_ismulticast(iph->dest)) {
                // Re-exposes the header for the error quote; ownership stays here, hence the free
                // below.
                pbuf_header(p, static_cast<int16_t>(hlen));
                icmp_send_response(p, ICMP_DUR, ICMP_DUR_PROTO);
            }
            pbuf_free(p);
            break;
    }
    clear_current(s);
    return E_OK;
}

err_t ip_output_if(pbuf *p, const ip4_addr *src, const ip4_addr *dest, uint8_t ttl, uint8_t tos, uint8_t proto,
                   netif *nif)
{
    TCPIP_CHECK("ip_output_if", "p->ref == 1", p->ref == 1);
    tcpip_ctx &s = tcpip_state();
    ip4_addr dest_addr;
    if (dest) {
        // Nonzero when there is no room for the header.
        if (pbuf_header(p, IP_HLEN))
            return E_BUFFER;
        auto *iph = static_cast<ip_hdr *>(p->payload);
        iph->v_hl = 0x45;
        iph->tos = tos;
        iph->len = tcpip_htons(p->tot_len);
        iph->id = tcpip_htons(s.ip_id);
        s.ip_id++;
        iph->offset = 0;
        iph->ttl = ttl;
        iph->proto = proto;
        iph->dest = dest->addr;
        // A null or zero source takes the interface's address.
        iph->src = (src == nullptr || src->addr == 0) ? nif->ipaddr.addr : src->addr;
        iph->chksum = 0;
        iph->chksum = inet_chksum(iph, IP_HLEN);
        dest_addr = *dest;
    } else {
        // Without a destination the buffer already holds a full header; src, ttl, tos and proto
        // are ignored.
        dest_addr.addr = static_cast<ip_hdr *>(p->payload)->dest;
    }
    // An MTU of zero means no limit.
    if (nif->mtu && p->tot_len > nif->mtu)
        return ip_frag(p, nif, &dest_addr);
    return nif->output(nif, p, &dest_addr);
}

err_t ip_output(pbuf *p, const ip4_addr *src, const ip4_addr *dest, uint8_t ttl, uint8_t tos, uint8_t proto)
{
    netif *nif = ip_route(dest);
    if (!nif)
        return E_NOROUTE;
    return ip_output_if(p, src, dest, ttl, tos, proto, nif);
}
