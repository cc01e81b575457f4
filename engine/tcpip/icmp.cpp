/*
 * Answers ICMP echo requests and sends ICMP errors for IPv4, reading the IP header length and
 * destination that ip_input keeps in the tcpip context during dispatch.
 */
#include "engine/tcpip/icmp.h"

#include <cstring>

#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcpip_ctx.h"

void icmp_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    uint16_t hlen = s.current_iphdr_len;
    // Type, code and checksum must sit in the first piece before the type is read.
    if (p->len < 4) {
        pbuf_free(p);
        return;
    }
    uint8_t type = static_cast<uint8_t *>(p->payload)[0];
    if (type != ICMP_ECHO) {
        pbuf_free(p);
        return;
    }
    uint32_t dst = ip_addr_get4(s.current_dst);
    // Eight bytes is the echo header, and a message with a correct checksum sums to zero.
    if (ip4_addr_isbroadcast(dst, inp) || ip4_addr_ismulticast(dst) || p->tot_len < 8 || inet_chksum_pbuf(p) != 0) {
        pbuf_free(p);
        return;
    }
    pbuf *r;
    // Exposes the IP header plus 14+40 spare bytes in front; on success the spare is hidden again,
    // leaving the payload at the IP header.
    if (pbuf_header(p, static_cast<int16_t>(hlen + 14 + 40)) == 0) {
        // Room for the lower headers in front: answer in the request's buffer.
        pbuf_header(p, static_cast<int16_t>(-(14 + 40)));
        r = p;
    } else {
        pbuf_header(p, static_cast<int16_t>(hlen));
        r = pbuf_alloc(PBUF_LAYER_LINK, p->tot_len, PBUF_HEAP);
        if (!r) {
            pbuf_free(p);
            return;
        }
        pbuf_copy(r, p);
        pbuf_free(p);
    }
    auto *iph = static_cast<ip_hdr *>(r->payload);
    uint32_t tmp = iph->src;
    iph->src = iph->dest;
    iph->dest = tmp;
    auto *icmp = static_cast<uint8_t *>(r->payload) + hlen;
    icmp[0] = ICMP_ER;
    // Incremental update for the type change 8 -> 0 (RFC 1624).
    uint16_t ck;
    std::memcpy(&ck, icmp + 2, 2);
    // Type 8 to 0 lowers the sum by 0x0800, so the inverted checksum gains it; one fold suffices,
    // as 0xFFFF+0x0800 folds to 0x0800.
    uint32_t sum = ck + tcpip_htons(static_cast<uint16_t>(ICMP_ECHO << 8));
    sum = (sum & 0xffff) + (sum >> 16);
    ck = static_cast<uint16_t>(sum);
    std::memcpy(icmp + 2, &ck, 2);
    iph->ttl = 255;
    iph->chksum = 0;
    iph->chksum = inet_chksum(iph, hlen);
    ip4_addr src{iph->src};
    // A null destination makes ip_output_if send the header prepared here unchanged.
    ip_output_if(r, &src, nullptr, 0, 0, IP_PROTO_ICMP, inp);
    pbuf_free(r);
}

void icmp_send_response(pbuf *p, uint8_t type, uint8_t code)
{
    // The 8-byte ICMP header plus 28 bytes of the offending packet; a shorter packet leaves zeros.
    pbuf *q = pbuf_alloc(PBUF_LAYER_IP, 36, PBUF_HEAP);
    if (!q)
        return;
    auto *m = static_cast<uint8_t *>(q->payload);
    std::memset(m, 0, 8);
    m[0] = type;
    m[1] = code;
    std::memset(m + 8, 0, 28);
    pbuf_copy_partial(p, m + 8, 28, 0);
    // Summed while the checksum field is still zero from the memset.
    uint16_t ck = inet_chksum(m, 36);
    std::memcpy(m + 2, &ck, 2);
    auto *iph = static_cast<const ip_hdr *>(p->payload);
    ip4_addr dest{iph->src};
    netif *nif = ip_route(&dest);
    if (nif)
        ip_output_if(q, &nif->ipaddr, &dest, 255, 0, IP_PROTO_ICMP, nif);
    pbuf_free(q);
}
