// TCP output: queuing application data into segments, sending what the
// windows allow, control segments and retransmission.
#include <algorithm>
#include <cstring>

#include "engine/tcpip/ip4.h"
#include "engine/tcpip/ip6.h"
#include "engine/tcpip/tcp_priv.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

// Rounds up to a multiple of 4; for example, 13 gives (13 + 3) & ~3 = 16. The result is cut to 16
// bits, so the caller must keep n small enough.
constexpr uint16_t align4(uint32_t n) { return static_cast<uint16_t>((n + 3u) & ~3u); }

// Picks the IP layer from v6. For IPv4, the 4-byte addresses are first taken out of the general
// ip_addr, because ip_output takes ip4_addr.
err_t tcp_ip_output(pbuf *p, const ip_addr *local, const ip_addr *remote, uint8_t ttl, uint8_t tos, uint8_t v6)
{
    if (v6)
        return ip6_output(p, local, remote, ttl, tos, IP_PROTO_TCP);
    ip4_addr src{ip_addr_get4(*local)};
    ip4_addr dst{ip_addr_get4(*remote)};
    return ip_output(p, &src, &dst, ttl, tos, IP_PROTO_TCP);
}

void tcp_set_chksum(pbuf *p, const ip_addr *local, const ip_addr *remote, uint8_t v6)
{
    auto *h = static_cast<tcp_hdr *>(p->payload);
    // The checksum field is part of the summed data, so it must be zero before the pseudo-header
    // sum is computed over the whole of tot_len.
    h->chksum = 0;
    h->chksum = v6 ? ip6_chksum_pseudo(p, *local, *remote, IP_PROTO_TCP, p->tot_len)
                   : inet_chksum_pseudo(p, *local, *remote, IP_PROTO_TCP, p->tot_len);
}

// A control segment: fresh header, acknowledgement and window of the pcb.
pbuf *tcp_output_alloc_header(tcp_pcb *pcb, uint16_t optlen, uint16_t datalen, uint32_t seqno_be)
{
    // Header, options and data come from one heap pbuf that leaves room for the IP header. The
    // callers fill in any options or data after this returns.
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, static_cast<uint16_t>(TCP_HLEN + optlen + datalen), PBUF_HEAP);
    if (!p)
        return nullptr;
    auto *h = static_cast<tcp_hdr *>(p->payload);
    h->src = tcpip_htons(pcb->local_port);
    h->dest = tcpip_htons(pcb->remote_port);
    h->seqno = seqno_be;
    h->ackno = tcpip_htonl(pcb->rcv_nxt);
    // The header length is counted in 32-bit words: 5 for the fixed header plus optlen/4, so
    // optlen must be a multiple of 4.
    TCPH_HDRLEN_FLAGS_SET(h, static_cast<uint8_t>(5 + optlen / 4), TCP_ACK);
    h->wnd = tcpip_htons(pcb->rcv_ann_wnd);
    h->chksum = 0;
    h->urgp = 0;
    // Records the right edge of the window just announced, as tcp_output_segment also does for
    // data segments.
    pcb->rcv_ann_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    return p;
}

void send_control(tcp_pcb *pcb, pbuf *p, uint8_t tos)
{
    tcp_set_chksum(p, &pcb->local_addr, &pcb->remote_addr, pcb->is_ipv6);
    tcp_ip_output(p, &pcb->local_addr, &pcb->remote_addr, pcb->ttl, tos, pcb->is_ipv6);
    // The caller's pbuf is freed here after output, so callers must not touch p afterwards.
    pbuf_free(p);
}

// Ownership of p passes in here in every case: it is freed on each failure path, or it is owned by
// the returned segment.
tcp_seg *tcp_create_segment(tcp_pcb *pcb, pbuf *p, uint8_t flags, uint32_t seqno, uint8_t optflags)
{
    auto *seg = static_cast<tcp_seg *>(tcpip_malloc(sizeof(tcp_seg)));
    if (!seg) {
        pbuf_free(p);
        return nullptr;
    }
    uint8_t optlen = (optflags & TF_SEG_OPTS_MSS) ? 4 : 0;
    seg->flags = optflags;
    seg->next = nullptr;
    seg->p = p;
    // seg->len counts only payload bytes: p holds the MSS option bytes in front of the data at
    // this point, so they are subtracted.
    seg->len = static_cast<uint16_t>(p->tot_len - optlen);
    // Grows the pbuf at the front by TCP_HLEN so the fixed header sits in front of the options and
    // data; this needs header room reserved by the allocating layer.
    if (pbuf_header(p, TCP_HLEN)) {
        tcp_seg_free(seg);
        return nullptr;
    }
    seg->tcphdr = static_cast<tcp_hdr *>(p->payload);
    seg->tcphdr->src = tcpip_htons(pcb->local_port);
    seg->tcphdr->dest = tcpip_htons(pcb->remote_port);
    seg->tcphdr->seqno = tcpip_htonl(seqno);
    // The acknowledgement and window stay zero until tcp_output_segment fills them in at each
    // transmission.
    seg->tcphdr->ackno = 0;
    TCPH_HDRLEN_FLAGS_SET(seg->tcphdr, static_cast<uint8_t>(5 + optlen / 4), flags);
    seg->tcphdr->wnd = 0;
    seg->tcphdr->chksum = 0;
    seg->tcphdr->urgp = 0;
    return seg;
}

// Buffers for data that Nagle may hold back get spare room, so that the
// following small writes fill it without allocating.
pbuf *tcp_pbuf_prealloc(int layer, uint16_t length, uint16_t max_length, uint16_t *oversize, tcp_pcb *pcb,
                        bool first_seg)
{
    uint16_t alloc = length;
    // Spare room is only added when Nagle is on and the data may be held back. It applies to later
    // segments of a write, or when data is already queued or in flight. It is capped at
    // max_length.
    if (length < max_length && !(pcb->flags & TF_NO_DELAY) &&
        (!first_seg || pcb->unsent != nullptr || pcb->unacked != nullptr)) {
        uint16_t want = align4(static_cast<uint32_t>(length) + TCP_OVERSIZE);
        alloc = want < max_length ? want : max_length;
    }
    pbuf *p = pbuf_alloc(layer, alloc, PBUF_HEAP);
    if (!p)
        return nullptr;
    *oversize = static_cast<uint16_t>(p->len - length);
    p->len = p->tot_len = length;
    return p;
}

err_t tcp_write_checks(tcp_pcb *pcb, uint16_t len)
{
    // Data may only be queued in these four states; any other state gives E_NOTCONN.
    if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
        return E_NOTCONN;
    }
    if (len == 0)
        return E_OK;
    // TF_WRITE_MEMERR set here makes tcp_output send without Nagle delay. tcp_output clears it at
    // its end.
    if (len > pcb->snd_space || pcb->snd_queuelen >= TCP_SND_QUEUELEN) {
        pcb->flags |= TF_WRITE_MEMERR;
        return E_NOMEM;
    }
    return E_OK;
}

void tcp_output_segment(tcp_seg *seg, tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    // The acknowledgement and window are refreshed on every transmission, so a retransmitted
    // segment carries current values.
    seg->tcphdr->ackno = tcpip_htonl(pcb->rcv_nxt);
    seg->tcphdr->wnd = tcpip_htons(pcb->rcv_ann_wnd);
    pcb->rcv_ann_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    if (seg->flags & TF_SEG_OPTS_MSS) {
        // Writes the MSS option in the 4 bytes reserved after the fixed header: kind 2, length 4,
        // then the MSS in network byte order.
        uint16_t mss = tcp_eff_send_mss(TCP_MSS, &pcb->local_addr, &pcb->remote_addr, pcb->is_ipv6);
        auto *opts = reinterpret_cast<uint8_t *>(seg->tcphdr + 1);
        opts[0] = 2;
        opts[1] = 4;
        opts[2] = static_cast<uint8_t>(mss >> 8);
        opts[3] = static_cast<uint8_t>(mss);
    }
    // A negative rexmit_ticks is reset to 0 before a segment is sent.
    if (pcb->rexmit_ticks < 0)
        pcb->rexmit_ticks = 0;
    // A pcb bound to the zero address takes a source address from the route here. If there is no
    // route or no source address, the function returns without sending, and the segment keeps its
    // place in whichever list the caller put it.
    if (ip_addr_is_zero(pcb->local_addr, pcb->is_ipv6)) {
        if (pcb->is_ipv6) {
            netif *nif = ip6_route(&pcb->local_addr, &pcb->remote_addr);
            const ip_addr *src = nif ? ip6_select_source_address(nif, &pcb->remote_addr) : nullptr;
            if (!src)
                return;
            pcb->local_addr = *src;
        } else {
            ip4_addr dst{ip_addr_get4(pcb->remote_addr)};
            netif *nif = ip_route(&dst);
            if (!nif)
                return;
            ip_addr_set4(pcb->local_addr, nif->ipaddr.addr);
        }
    }
    // rtt_start of 0 means no round-trip sample is running; one starts with the current tick and
    // this segment's sequence number.
    if (pcb->rtt_start == 0) {
        pcb->rtt_start = s.tcp_tick_count;
        pcb->rtt_seq = seg_seqno_out(seg);
    }
    // An earlier transmission left the payload in front of the TCP header.
    uint16_t front =
        static_cast<uint16_t>(reinterpret_cast<uint8_t *>(seg->tcphdr) - static_cast<uint8_t *>(seg->p->payload));
    // front is 0 on the first transmission. Otherwise, both lengths shrink by the same amount and
    // payload is pointed back at the TCP header.
    seg->p->len = static_cast<uint16_t>(seg->p->len - front);
    seg->p->tot_len = static_cast<uint16_t>(seg->p->tot_len - front);
    seg->p->payload = seg->tcphdr;
    tcp_set_chksum(seg->p, &pcb->local_addr, &pcb->remote_addr, pcb->is_ipv6);
    tcp_ip_output(seg->p, &pcb->local_addr, &pcb->remote_addr, pcb->ttl, pcb->tos, pcb->is_ipv6);
}

}  // namespace

uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr *local, const ip_addr *remote, uint8_t is_ipv6)
{
    uint16_t mtu;
    if (is_ipv6) {
        mtu = nd6_get_destination_mtu(remote, ip6_route(local, remote));
    } else {
        ip4_addr dst{ip_addr_get4(*remote)};
        netif *nif = ip_route(&dst);
        if (!nif)
            return sendmss;
        mtu = nif->mtu;
    }
    if (mtu != 0) {
        // 60 bytes for either version: the header room of the larger one.
        uint16_t mss_s = mtu > 60 ? static_cast<uint16_t>(mtu - 60) : 0;
        if (mss_s < sendmss)
            sendmss = mss_s;
    }
    return sendmss;
}

// The largest segment tcp_write builds for pcb.
static uint16_t tcp_write_mss(const tcp_pcb *pcb)
{
    // Segments are at most half the largest window the peer has offered. For example, mss 1460
    // with snd_wnd_max 2000 gives 1000.
    uint16_t mss_local = pcb->mss < pcb->snd_wnd_max / 2 ? pcb->mss : static_cast<uint16_t>(pcb->snd_wnd_max / 2);
    // A peer window of 0 or 1 would give segments of no size at all.
    if (mss_local == 0)
        mss_local = pcb->mss;
    return mss_local;
}

uint16_t tcp_write_budget(const tcp_pcb *pcb)
{
    if (pcb->snd_queuelen >= TCP_SND_QUEUELEN)
        return 0;
    // Budget is the free queue entries times the write segment size, capped by snd_space. For
    // example, 5 free entries with data unsent leave 4, so 4 × 1460 = 5840 bytes.
    uint32_t entries = TCP_SND_QUEUELEN - pcb->snd_queuelen;
    // Topping up the last unsent segment takes one entry of its own.
    if (pcb->unsent)
        --entries;
    uint32_t bytes = entries * tcp_write_mss(pcb);
    return static_cast<uint16_t>(bytes < pcb->snd_space ? bytes : pcb->snd_space);
}

err_t tcp_write(tcp_pcb *pcb, const void *arg, uint16_t len)
{
    err_t err = tcp_write_checks(pcb, len);
    if (err != E_OK)
        return err;
    if (len == 0)
        return E_OK;
    const auto *data = static_cast<const uint8_t *>(arg);
    // All changes are made on locals until every allocation has succeeded. The pcb's lists and
    // counters are only updated after that, so on E_NOMEM the queued data is as before.
    uint16_t queuelen = pcb->snd_queuelen;
    uint16_t mss_local = tcp_write_mss(pcb);

    uint16_t pos = 0;
    tcp_seg *queue = nullptr;
    tcp_seg *prev_seg = nullptr;
    tcp_seg *seg = nullptr;
    tcp_seg *last_unsent = nullptr;
    pbuf *concat_p = nullptr;
    uint16_t oversize = 0, oversize_used = 0;

    // Before new segments are made, data first fills the spare room of the last unsent segment,
    // then a pbuf chained onto it, up to mss_local.
    if (pcb->unsent) {
        for (last_unsent = pcb->unsent; last_unsent->next; last_unsent = last_unsent->next) {
        }
        uint16_t optlen = (last_unsent->flags & TF_SEG_OPTS_MSS) ? 4 : 0;
        uint32_t used = last_unsent->len + optlen;
        uint16_t space = used < mss_local ? static_cast<uint16_t>(mss_local - used) : 0;
        oversize = pcb->unsent_oversize;
        if (oversize > 0) {
            seg = last_unsent;
            // Only the amount is reserved here. The bytes are copied from the start of data at the
            // end, which is correct because pos was 0 at this point.
            oversize_used = std::min<uint16_t>(space, std::min(oversize, len));
            pos = static_cast<uint16_t>(pos + oversize_used);
            oversize = static_cast<uint16_t>(oversize - oversize_used);
            space = static_cast<uint16_t>(space - oversize_used);
        }
        // A segment with len 0, such as a flag-only SYN or FIN, is never extended with a chained
        // pbuf.
        if (pos < len && space > 0 && last_unsent->len > 0) {
            uint16_t seglen = std::min<uint16_t>(space, static_cast<uint16_t>(len - pos));
            seg = last_unsent;
            concat_p = tcp_pbuf_prealloc(PBUF_LAYER_RAW, seglen, space, &oversize, pcb, true);
            if (!concat_p)
                goto memerr;
            std::memcpy(concat_p->payload, data + pos, seglen);
            pos = static_cast<uint16_t>(pos + seglen);
            queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(concat_p));
        }
    }

    while (pos < len) {
        // Each new segment takes up to mss_local bytes. Its sequence number is the next queued
        // sequence plus the offset into this write.
        uint16_t seglen = std::min<uint16_t>(static_cast<uint16_t>(len - pos), mss_local);
        pbuf *p = tcp_pbuf_prealloc(PBUF_LAYER_TRANSPORT, seglen, mss_local, &oversize, pcb, queue == nullptr);
        if (!p)
            goto memerr;
        std::memcpy(p->payload, data + pos, seglen);
        queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(p));
        // queuelen counts pbufs, not segments. Going over TCP_SND_QUEUELEN mid-write aborts the
        // whole write.
        if (queuelen > TCP_SND_QUEUELEN) {
            pbuf_free(p);
            goto memerr;
        }
        seg = tcp_create_segment(pcb, p, 0, pcb->snd_next_queued + pos, 0);
        if (!seg)
            goto memerr;
        if (!queue) {
            queue = seg;
        } else {
            prev_seg->next = seg;
        }
        prev_seg = seg;
        pos = static_cast<uint16_t>(pos + seglen);
    }

    if (oversize_used > 0) {
        // Every pbuf in the chain grows in tot_len. Only the last one receives the bytes and grows
        // in len.
        for (pbuf *p = last_unsent->p; p; p = p->next) {
            p->tot_len = static_cast<uint16_t>(p->tot_len + oversize_used);
            if (!p->next) {
                std::memcpy(static_cast<uint8_t *>(p->payload) + p->len, data, oversize_used);
                p->len = static_cast<uint16_t>(p->len + oversize_used);
            }
        }
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + oversize_used);
    }
    // After this write, unsent_oversize describes the spare room of the newest buffer.
    pcb->unsent_oversize = oversize;
    if (concat_p) {
        pbuf_cat(last_unsent->p, concat_p);
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + concat_p->tot_len);
    }
    if (last_unsent) {
        last_unsent->next = queue;
    } else {
        pcb->unsent = queue;
    }
    pcb->snd_next_queued += len;
    pcb->snd_space = static_cast<uint16_t>(pcb->snd_space - len);
    pcb->snd_queuelen = queuelen;
    // PSH is set on the last segment touched by this write, whether it is a new one or the
    // extended last_unsent.
    if (seg && seg->tcphdr)
        TCPH_SET_FLAG(seg->tcphdr, TCP_PSH);
    return E_OK;

memerr:
    pcb->flags |= TF_WRITE_MEMERR;
    if (concat_p)
        pbuf_free(concat_p);
    // Only the new segments and the chained pbuf are freed; last_unsent was not changed before any
    // failure.
    tcp_segs_free(queue);
    return E_NOMEM;
}

err_t tcp_enqueue_flags(tcp_pcb *pcb, uint8_t flags)
{
    if (pcb->snd_queuelen >= TCP_SND_QUEUELEN) {
        pcb->flags |= TF_WRITE_MEMERR;
        return E_NOMEM;
    }
    // SYN and FIN each use one sequence number, so at least one byte of snd_space is needed.
    if (pcb->snd_space == 0)
        return E_NOMEM;
    uint8_t optflags = (flags & TCP_SYN) ? TF_SEG_OPTS_MSS : 0;
    // A SYN gets a 4-byte payload that tcp_output_segment fills with the MSS option. The other
    // flag segments get an empty pbuf.
    pbuf *p = pbuf_alloc(PBUF_LAYER_TRANSPORT, (optflags & TF_SEG_OPTS_MSS) ? 4 : 0, PBUF_HEAP);
    if (!p) {
        pcb->flags |= TF_WRITE_MEMERR;
        return E_NOMEM;
    }
    tcp_seg *seg = tcp_create_segment(pcb, p, flags, pcb->snd_next_queued, optflags);
    if (!seg) {
        pcb->flags |= TF_WRITE_MEMERR;
        return E_NOMEM;
    }
    if (!pcb->unsent) {
        pcb->unsent = seg;
    } else {
        tcp_seg *last = pcb->unsent;
        while (last->next)
            last = last->next;
        last->next = seg;
    }
    // The new last segment has no spare room, so tcp_write must not append to the previous one.
    pcb->unsent_oversize = 0;
    if (flags & (TCP_SYN | TCP_FIN)) {
        pcb->snd_next_queued++;
        pcb->snd_space--;
    }
    if (flags & TCP_FIN)
        pcb->flags |= TF_FIN_QUEUED;
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
    return E_OK;
}

err_t tcp_send_fin(tcp_pcb *pcb)
{
    if (pcb->unsent) {
        tcp_seg *last = pcb->unsent;
        while (last->next)
            last = last->next;
        // The FIN rides on the last unsent segment unless that one already carries SYN, FIN or
        // RST; otherwise a separate flag segment is queued.
        if (!(TCPH_FLAGS(last->tcphdr) & (TCP_SYN | TCP_FIN | TCP_RST))) {
            TCPH_SET_FLAG(last->tcphdr, TCP_FIN);
            pcb->flags |= TF_FIN_QUEUED;
            return E_OK;
        }
    }
    return tcp_enqueue_flags(pcb, TCP_FIN);
}

err_t tcp_output(tcp_pcb *pcb)
{
    TCPIP_CHECK("tcp_output", "don't call tcp_output for listen-pcbs", pcb->state != LISTEN);
    tcpip_ctx &s = tcpip_state();
    // The segment being processed gets its answer once, at the end of input.
    if (s.tcp_input_pcb == pcb)
        return E_OK;
    // A segment may go only if its end lies within min(snd_wnd, cwnd) of snd_una. For example,
    // snd_una 1000, seq 3000, len 500 and wnd 2000 give 2500 > 2000, so it waits.
    uint32_t wnd = pcb->snd_wnd < pcb->cwnd ? pcb->snd_wnd : pcb->cwnd;
    tcp_seg *seg = pcb->unsent;
    // A pending immediate ACK that no sendable segment can carry is sent as an empty ACK.
    if ((pcb->flags & TF_IMMEDIATE_ACK) && (!seg || seg_seqno_out(seg) - pcb->snd_una + seg->len > wnd)) {
        return tcp_send_empty_ack(pcb);
    }
    tcp_seg *useg = pcb->unacked;
    if (useg) {
        while (useg->next)
            useg = useg->next;
    }
    while (seg && seg_seqno_out(seg) - pcb->snd_una + seg->len <= wnd) {
        TCPIP_CHECK("tcp_output", "RST not expected here!", !(TCPH_FLAGS(seg->tcphdr) & TCP_RST));
        // Nagle: a segment goes at once if nothing is in flight, or a full segment is waiting, or
        // NO_DELAY or fast recovery is set. It also goes if buffer space is exhausted or a write
        // failed, or a FIN is queued.
        bool may_send = pcb->unacked == nullptr || (pcb->flags & (TF_NO_DELAY | TF_FAST_RECOVERY)) ||
                        (pcb->unsent && (pcb->unsent->next || pcb->unsent->len >= pcb->mss)) || pcb->snd_space == 0 ||
                        pcb->snd_queuelen >= TCP_SND_QUEUELEN || (pcb->flags & (TF_WRITE_MEMERR | TF_FIN_QUEUED));
        if (!may_send)
            break;  // Nagle: one small segment waits for the outstanding data
        pcb->unsent = seg->next;
        // Only the initial SYN in SYN_SENT lacks ACK. Any other segment acknowledges, which also
        // covers a pending delayed ACK.
        if (pcb->state != SYN_SENT) {
            TCPH_SET_FLAG(seg->tcphdr, TCP_ACK);
            pcb->flags &= static_cast<uint8_t>(~(TF_DELAYED_ACK | TF_IMMEDIATE_ACK));
        }
        tcp_output_segment(seg, pcb);
        uint32_t snd_nxt = seg_seqno_out(seg) + TCP_TCPLEN(seg);
        // snd_nxt only moves forward, so resending older segments leaves it unchanged.
        if (TCP_SEQ_LT(pcb->snd_nxt, snd_nxt))
            pcb->snd_nxt = snd_nxt;
        // Segments that occupy sequence space wait in unacked; pure ACK segments are freed after
        // sending.
        if (TCP_TCPLEN(seg) > 0) {
            seg->next = nullptr;
            if (!pcb->unacked) {
                pcb->unacked = seg;
                useg = seg;
            } else if (TCP_SEQ_LT(seg_seqno_out(seg), seg_seqno_out(useg))) {
                // A retransmitted segment goes back to its place by sequence number.
                tcp_seg **cur = &pcb->unacked;
                while (*cur && TCP_SEQ_LT(seg_seqno_out(*cur), seg_seqno_out(seg)))
                    cur = &(*cur)->next;
                seg->next = *cur;
                *cur = seg;
            } else {
                useg->next = seg;
                useg = seg;
            }
        } else {
            tcp_seg_free(seg);
        }
        seg = pcb->unsent;
    }
    // With no unsent segment there is no buffer to fill later, so the spare-room count is dropped.
    if (!pcb->unsent)
        pcb->unsent_oversize = 0;
    pcb->flags &= static_cast<uint8_t>(~TF_WRITE_MEMERR);
    return E_OK;
}

err_t tcp_send_empty_ack(tcp_pcb *pcb)
{
    pbuf *p = tcp_output_alloc_header(pcb, 0, 0, tcpip_htonl(pcb->snd_nxt));
    if (!p)
        return E_BUFFER;
    pcb->flags &= static_cast<uint8_t>(~(TF_DELAYED_ACK | TF_IMMEDIATE_ACK));
    send_control(pcb, p, pcb->tos);
    return E_OK;
}

// Builds a standalone RST+ACK without a pcb, using TCP_TTL, TOS 0 and a fixed TCP_WND window.
void tcp_rst_impl(uint32_t seqno, uint32_t ackno, const ip_addr *local, const ip_addr *remote, uint16_t lport,
                  uint16_t rport, uint8_t is_ipv6)
{
    pbuf *p = pbuf_alloc(PBUF_LAYER_IP, TCP_HLEN, PBUF_HEAP);
    if (!p)
        return;
    auto *h = static_cast<tcp_hdr *>(p->payload);
    h->src = tcpip_htons(lport);
    h->dest = tcpip_htons(rport);
    h->seqno = tcpip_htonl(seqno);
    h->ackno = tcpip_htonl(ackno);
    TCPH_HDRLEN_FLAGS_SET(h, 5, TCP_RST | TCP_ACK);
    h->wnd = tcpip_htons(TCP_WND);
    h->chksum = 0;
    h->urgp = 0;
    tcp_set_chksum(p, local, remote, is_ipv6);
    tcp_ip_output(p, local, remote, TCP_TTL, 0, is_ipv6);
    pbuf_free(p);
}

void tcp_rexmit_rto(tcp_pcb *pcb)
{
    if (!pcb->unacked)
        return;
    tcp_seg *last = pcb->unacked;
    while (last->next)
        last = last->next;
    // All of unacked goes in front of unsent, in order, and is sent again as far as the windows
    // allow.
    last->next = pcb->unsent;
    pcb->unsent = pcb->unacked;
    pcb->unacked = nullptr;
    if (pcb->rexmit_count < 0xff)
        pcb->rexmit_count++;
    // Clearing rtt_start drops the running sample, so the next segment sent starts a new one.
    pcb->rtt_start = 0;
    tcp_output(pcb);
}

void tcp_rexmit(tcp_pcb *pcb)
{
    if (!pcb->unacked)
        return;
    tcp_seg *seg = pcb->unacked;
    pcb->unacked = seg->next;
    tcp_seg **cur = &pcb->unsent;
    // Only the oldest unacked segment moves, into unsent by sequence number. Sending is left to
    // the caller.
    while (*cur && TCP_SEQ_LT(seg_seqno_out(*cur), seg_seqno_out(seg)))
        cur = &(*cur)->next;
    seg->next = *cur;
    *cur = seg;
    // If it landed last, the spare room recorded for the previous last segment no longer applies.
    if (!seg->next)
        pcb->unsent_oversize = 0;
    if (pcb->rexmit_count < 0xff)
        pcb->rexmit_count++;
    pcb->rtt_start = 0;
}

void tcp_rexmit_fast(tcp_pcb *pcb)
{
    if (!pcb->unacked || (pcb->flags & TF_FAST_RECOVERY))
        return;
    tcp_rexmit(pcb);
    // For example, cwnd 8000, snd_wnd 20000 and mss 1000 give ssthresh 4000 and cwnd 7000.
    // ssthresh is never below 2 × mss.
    uint16_t w = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
    pcb->ssthresh = static_cast<uint16_t>(w / 2);
    if (pcb->ssthresh < 2 * pcb->mss)
        pcb->ssthresh = static_cast<uint16_t>(2 * pcb->mss);
    pcb->cwnd = static_cast<uint16_t>(pcb->ssthresh + 3 * pcb->mss);
    pcb->flags |= TF_FAST_RECOVERY;
}

void tcp_keepalive(tcp_pcb *pcb)
{
    // Uses snd_nxt - 1, a sequence number already sent, so the peer answers with an ACK.
    pbuf *p = tcp_output_alloc_header(pcb, 0, 0, tcpip_htonl(pcb->snd_nxt - 1));
    if (!p)
        return;
    send_control(pcb, p, 0);
}

void tcp_zero_window_probe(tcp_pcb *pcb)
{
    tcp_seg *seg = pcb->unacked ? pcb->unacked : pcb->unsent;
    if (!seg)
        return;
    // A FIN-only segment is probed with the FIN itself. Otherwise, one data byte is sent at the
    // segment's sequence number.
    bool is_fin = (TCPH_FLAGS(seg->tcphdr) & TCP_FIN) && seg->len == 0;
    pbuf *p = tcp_output_alloc_header(pcb, 0, is_fin ? 0 : 1, seg->tcphdr->seqno);
    if (!p)
        return;
    auto *h = static_cast<tcp_hdr *>(p->payload);
    if (is_fin) {
        TCPH_HDRLEN_FLAGS_SET(h, 5, TCP_ACK | TCP_FIN);
    } else {
        // The segment's first data byte lies past its header and options, at offset tot_len - len
        // in its pbuf.
        pbuf_copy_partial(seg->p, reinterpret_cast<uint8_t *>(h) + TCP_HLEN, 1,
                          static_cast<uint16_t>(seg->p->tot_len - seg->len));
    }
    send_control(pcb, p, 0);
}
