// TCP control blocks: creation, binding, listening, closing, the two timers
// and the list bookkeeping shared by input and output.
#include <cstring>
#include <initializer_list>

#include "engine/base/EngineCounts.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcp_priv.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

const uint8_t tcp_backoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
const uint8_t tcp_persist_backoff[7] = {3, 6, 12, 24, 48, 96, 120};

constexpr uint32_t TCP_KEEPINTVL_MS = 75000;
constexpr uint32_t TCP_KEEPCNT = 9;
constexpr uint32_t TCP_SLOW_INTERVAL_MS = 500;

err_t tcp_accept_null(void *, tcp_pcb *pcb, err_t)
{
    tcp_abort(pcb);
    return E_ABORTED;
}

void kill_timewait()
{
    tcpip_ctx &s = tcpip_state();
    tcp_pcb *inactive = nullptr;
    uint32_t inactivity = 0;
    for (tcp_pcb *pcb = s.tcp_tw_pcbs; pcb; pcb = pcb->next) {
        uint32_t idle = s.tcp_tick_count - pcb->last_activity;
        if (idle >= inactivity) {
            inactivity = idle;
            inactive = pcb;
        }
    }
    if (inactive)
        tcp_abandon(inactive, 1);
}

void kill_prio(uint8_t prio)
{
    tcpip_ctx &s = tcpip_state();
    uint8_t mprio = TCP_PRIO_MAX;
    uint32_t inactivity = 0;
    tcp_pcb *inactive = nullptr;
    for (tcp_pcb *pcb = s.tcp_active_pcbs; pcb; pcb = pcb->next) {
        uint32_t idle = s.tcp_tick_count - pcb->last_activity;
        if (pcb->priority <= prio && pcb->priority <= mprio && idle >= inactivity) {
            inactivity = idle;
            inactive = pcb;
            mprio = pcb->priority;
        }
    }
    if (inactive)
        tcp_abort(inactive);
}

uint8_t pcb_is_listener(const tcp_pcb *pcb) { return pcb->state == LISTEN; }

}  // namespace

void tcp_reg(tcp_pcb **list, tcp_pcb *pcb)
{
    pcb->next = *list;
    *list = pcb;
    tcpip_state().active_pcbs_changed = 1;
}

void tcp_rmv(tcp_pcb **list, tcp_pcb *pcb)
{
    if (*list == pcb) {
        *list = pcb->next;
    } else {
        for (tcp_pcb *p = *list; p; p = p->next) {
            if (p->next == pcb) {
                p->next = pcb->next;
                break;
            }
        }
    }
    pcb->next = nullptr;
    tcpip_state().active_pcbs_changed = 1;
}

void tcp_seg_free(tcp_seg *seg)
{
    if (!seg)
        return;
    if (seg->p)
        pbuf_free(seg->p);
    tcpip_free(seg);
}

void tcp_segs_free(tcp_seg *seg)
{
    while (seg) {
        tcp_seg *next = seg->next;
        tcp_seg_free(seg);
        seg = next;
    }
}

tcp_seg *tcp_seg_copy(const tcp_seg *seg)
{
    auto *c = static_cast<tcp_seg *>(tcpip_malloc(sizeof(tcp_seg)));
    if (!c)
        return nullptr;
    *c = *seg;
    c->next = nullptr;
    pbuf_ref(c->p);
    return c;
}

void tcp_pcb_free(tcp_pcb *pcb) { tcpip_free(pcb); }

void tcp_pcb_purge(tcp_pcb *pcb)
{
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT)
        return;
    if (pcb->refused_data) {
        pbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    tcp_segs_free(pcb->ooseq);
    pcb->ooseq = nullptr;
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    pcb->unsent = pcb->unacked = nullptr;
    pcb->rexmit_ticks = -1;
    pcb->unsent_oversize = 0;
    pcb->snd_queuelen = 0;
}

void tcp_pcb_remove(tcp_pcb **list, tcp_pcb *pcb)
{
    tcp_rmv(list, pcb);
    tcp_pcb_purge(pcb);
    if (pcb->state != TIME_WAIT && pcb->state != LISTEN && (pcb->flags & TF_DELAYED_ACK)) {
        pcb->flags |= TF_IMMEDIATE_ACK;
        tcp_output(pcb);
    }
    pcb->state = CLOSED;
}

tcp_pcb *tcp_alloc(uint8_t prio)
{
    tcpip_ctx &s = tcpip_state();
    auto *pcb = static_cast<tcp_pcb *>(tcpip_malloc(sizeof(tcp_pcb)));
    if (!pcb) {
        kill_timewait();
        pcb = static_cast<tcp_pcb *>(tcpip_malloc(sizeof(tcp_pcb)));
        if (!pcb) {
            kill_prio(prio);
            pcb = static_cast<tcp_pcb *>(tcpip_malloc(sizeof(tcp_pcb)));
            if (!pcb)
                return nullptr;
        }
    }
    std::memset(static_cast<void *>(pcb), 0, sizeof(*pcb));
    pcb->priority = prio;
    pcb->snd_space = TCP_SND_BUF;
    pcb->snd_queuelen = 0;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = TCP_WND;
    pcb->tos = 0;
    pcb->ttl = TCP_TTL;
    pcb->mss = TCP_DEFAULT_MSS;
    pcb->rto = 6;
    pcb->srtt = 0;
    pcb->rttvar = 6;
    pcb->rexmit_ticks = -1;
    pcb->cwnd = 1;
    s.iss += s.tcp_tick_count;
    pcb->snd_wl2 = pcb->snd_nxt = pcb->snd_una = pcb->snd_next_queued = s.iss;
    pcb->last_activity = s.tcp_tick_count;
    pcb->last_timer_pass = s.tcp_timer_pass;
    pcb->poll_ticks = 0;
    pcb->recv = tcp_default_recv;
    pcb->keepalive_idle = 7200000;
    pcb->keepalive_probes = 0;
    return pcb;
}

tcp_pcb *tcp_new() { return tcp_alloc(TCP_PRIO_NORMAL); }

tcp_pcb *tcp_new_ip6()
{
    tcp_pcb *pcb = tcp_alloc(TCP_PRIO_NORMAL);
    if (pcb)
        pcb->is_ipv6 = 1;
    return pcb;
}

err_t tcp_bind_to_netif(tcp_pcb *pcb, const char ifname[3])
{
    TCPIP_CHECK("tcp_bind_to_netif", "tcp_bind_to_netif: can only bind in state CLOSED", pcb->state == CLOSED);
    tcpip_ctx &s = tcpip_state();
    for (tcp_pcb *list : {s.tcp_listen_pcbs, s.tcp_bound_pcbs, s.tcp_active_pcbs, s.tcp_tw_pcbs}) {
        for (tcp_pcb *c = list; c; c = c->next) {
            if (c->netif_bound && c->is_ipv6 == pcb->is_ipv6 && std::memcmp(c->netif_name, ifname, 3) == 0)
                return E_INUSE;
        }
    }
    pcb->netif_bound = 1;
    std::memset(&pcb->local_addr, 0, sizeof(pcb->local_addr));
    pcb->local_port = 0;
    std::memcpy(pcb->netif_name, ifname, 3);
    tcp_reg(&s.tcp_bound_pcbs, pcb);
    return E_OK;
}

err_t tcp_connect(tcp_pcb *pcb, const ip_addr *ipaddr, uint16_t port, tcp_connected_fn connected)
{
    TCPIP_CHECK("tcp_connect", "tcp_connect: can only connect from state CLOSED", pcb->state == CLOSED);
    tcpip_ctx &s = tcpip_state();
    pcb->remote_addr = *ipaddr;
    pcb->remote_port = port;
    if (ip_addr_is_zero(pcb->local_addr, pcb->is_ipv6) && !pcb->is_ipv6) {
        ip4_addr dst{ip_addr_get4(*ipaddr)};
        netif *nif = ip_route(&dst);
        if (!nif)
            return E_NOROUTE;
        ip_addr_set4(pcb->local_addr, nif->ipaddr.addr);
    }
    bool was_bound = pcb->local_port != 0 || pcb->netif_bound;
    if (pcb->local_port == 0) {
        static uint16_t next_port = 49152;
        pcb->local_port = next_port;
        next_port = static_cast<uint16_t>(next_port == 65535 ? 49152 : next_port + 1);
    }
    pcb->rcv_nxt = 0;
    pcb->rcv_ann_edge = pcb->rcv_nxt;
    pcb->snd_wnd = TCP_WND;
    pcb->mss = tcp_eff_send_mss(TCP_DEFAULT_MSS, &pcb->local_addr, &pcb->remote_addr, pcb->is_ipv6);
    pcb->cwnd = 1;
    pcb->ssthresh = static_cast<uint16_t>(pcb->mss * 10);
    pcb->connected = connected;
    err_t err = tcp_enqueue_flags(pcb, TCP_SYN);
    if (err != E_OK)
        return err;
    if (was_bound)
        tcp_rmv(&s.tcp_bound_pcbs, pcb);
    pcb->state = SYN_SENT;
    tcp_reg(&s.tcp_active_pcbs, pcb);
    tcp_output(pcb);
    return E_OK;
}

tcp_pcb *tcp_listen(tcp_pcb *pcb)
{
    TCPIP_CHECK("tcp_listen", "tcp_listen: pcb already connected", pcb->state == CLOSED);
    tcpip_ctx &s = tcpip_state();
    auto *lpcb = static_cast<tcp_pcb *>(tcpip_malloc(sizeof(tcp_pcb)));
    if (!lpcb)
        return nullptr;
    std::memset(static_cast<void *>(lpcb), 0, sizeof(*lpcb));
    lpcb->cb_arg = pcb->cb_arg;
    lpcb->netif_bound = pcb->netif_bound;
    lpcb->local_port = pcb->local_port;
    std::memcpy(lpcb->netif_name, pcb->netif_name, 3);
    lpcb->priority = pcb->priority;
    lpcb->sock_options = static_cast<uint8_t>(pcb->sock_options | SOF_ACCEPTCONN);
    lpcb->ttl = pcb->ttl;
    lpcb->tos = pcb->tos;
    lpcb->is_ipv6 = pcb->is_ipv6;
    lpcb->local_addr = pcb->local_addr;
    lpcb->state = LISTEN;
    lpcb->any_version = 0;
    lpcb->accept = tcp_accept_null;
    if (pcb->local_port != 0 || pcb->netif_bound)
        tcp_rmv(&s.tcp_bound_pcbs, pcb);
    tcp_pcb_free(pcb);
    tcp_reg(&s.tcp_listen_pcbs, lpcb);
    return lpcb;
}

void tcp_arg(tcp_pcb *pcb, void *arg) { pcb->cb_arg = arg; }

void tcp_recv(tcp_pcb *pcb, tcp_recv_fn recv)
{
    TCPIP_CHECK("tcp_recv", "invalid socket state for recv callback", !pcb_is_listener(pcb));
    pcb->recv = recv;
}

void tcp_sent(tcp_pcb *pcb, tcp_sent_fn sent)
{
    TCPIP_CHECK("tcp_sent", "invalid socket state for sent callback", !pcb_is_listener(pcb));
    pcb->sent = sent;
}

void tcp_err(tcp_pcb *pcb, tcp_err_fn err)
{
    TCPIP_CHECK("tcp_err", "invalid socket state for err callback", !pcb_is_listener(pcb));
    pcb->err = err;
}

void tcp_accept(tcp_pcb *lpcb, tcp_accept_fn accept) { lpcb->accept = accept; }

uint32_t tcp_update_rcv_ann_wnd(tcp_pcb *pcb)
{
    uint32_t new_right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
    uint32_t threshold = pcb->mss < TCP_WND / 2 ? pcb->mss : TCP_WND / 2;
    if (TCP_SEQ_GEQ(new_right_edge, pcb->rcv_ann_edge + threshold)) {
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        return new_right_edge - pcb->rcv_ann_edge;
    }
    if (TCP_SEQ_GT(pcb->rcv_nxt, pcb->rcv_ann_edge)) {
        pcb->rcv_ann_wnd = 0;
    } else {
        pcb->rcv_ann_wnd = static_cast<uint16_t>(pcb->rcv_ann_edge - pcb->rcv_nxt);
    }
    return 0;
}

void tcp_recved(tcp_pcb *pcb, uint16_t len)
{
    TCPIP_CHECK("tcp_recved", "tcp_recved for listen-pcbs is not allowed", !pcb_is_listener(pcb));
    TCPIP_CHECK("tcp_recved", "tcp_recved: len would wrap rcv_wnd\n", len <= 0xffff - pcb->rcv_wnd);
    pcb->rcv_wnd = static_cast<uint16_t>(pcb->rcv_wnd + len);
    if (pcb->rcv_wnd > TCP_WND)
        pcb->rcv_wnd = TCP_WND;
    uint32_t inflation = tcp_update_rcv_ann_wnd(pcb);
    if (inflation >= TCP_WND / 4) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
}

err_t tcp_default_recv(void *, tcp_pcb *pcb, pbuf *p, err_t err)
{
    if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    } else if (err == E_OK) {
        return tcp_close(pcb);
    }
    return E_OK;
}

namespace {

err_t tcp_close_shutdown(tcp_pcb *pcb, uint8_t rst_on_unacked_data)
{
    tcpip_ctx &s = tcpip_state();
    if (rst_on_unacked_data && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
        if (pcb->refused_data != nullptr || pcb->rcv_wnd != TCP_WND) {
            // The application drops data it has not read: tell the peer.
            TCPIP_CHECK("tcp_close_shutdown", "pcb->flags & TF_RXCLOSED", pcb->flags & TF_RXCLOSED);
            tcp_rst_impl(pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_addr, &pcb->remote_addr, pcb->local_port,
                         pcb->remote_port, pcb->is_ipv6);
            tcp_pcb_purge(pcb);
            tcp_rmv(&s.tcp_active_pcbs, pcb);
            if (pcb->state == ESTABLISHED) {
                pcb->state = TIME_WAIT;
                tcp_reg(&s.tcp_tw_pcbs, pcb);
            } else {
                tcp_pcb_free(pcb);
            }
            return E_OK;
        }
    }
    err_t err;
    switch (pcb->state) {
        case CLOSED:
            if (pcb->local_port != 0 || pcb->netif_bound)
                tcp_rmv(&s.tcp_bound_pcbs, pcb);
            tcp_pcb_free(pcb);
            return E_OK;
        case LISTEN:
            tcp_rmv(&s.tcp_listen_pcbs, pcb);
            tcp_pcb_free(pcb);
            return E_OK;
        case SYN_SENT:
            tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
            tcp_pcb_free(pcb);
            return E_OK;
        case SYN_RCVD:
        case ESTABLISHED:
            err = tcp_send_fin(pcb);
            if (err == E_OK)
                pcb->state = FIN_WAIT_1;
            break;
        case CLOSE_WAIT:
            err = tcp_send_fin(pcb);
            if (err == E_OK)
                pcb->state = LAST_ACK;
            break;
        default:
            return E_OK;
    }
    if (err == E_OK)
        tcp_output(pcb);
    return err;
}

}  // namespace

err_t tcp_close(tcp_pcb *pcb)
{
    if (pcb->state != LISTEN)
        pcb->flags |= TF_RXCLOSED;
    return tcp_close_shutdown(pcb, 1);
}

void tcp_abandon(tcp_pcb *pcb, int reset)
{
    TCPIP_CHECK("tcp_abandon", "don't call tcp_abort/tcp_abandon for listen-pcbs", pcb->state != LISTEN);
    tcpip_ctx &s = tcpip_state();
    if (pcb->state == TIME_WAIT) {
        tcp_rmv(&s.tcp_tw_pcbs, pcb);
        tcp_pcb_free(pcb);
        return;
    }
    uint32_t seqno = pcb->snd_nxt, ackno = pcb->rcv_nxt;
    ip_addr local = pcb->local_addr, remote = pcb->remote_addr;
    uint16_t lport = pcb->local_port, rport = pcb->remote_port;
    uint8_t v6 = pcb->is_ipv6;
    tcp_err_fn errf = pcb->err;
    void *arg = pcb->cb_arg;
    tcp_state old_state = pcb->state;
    if (old_state == CLOSED) {
        if (pcb->local_port != 0 || pcb->netif_bound)
            tcp_rmv(&s.tcp_bound_pcbs, pcb);
    } else {
        tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
    }
    tcp_segs_free(pcb->unacked);
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->ooseq);
    if (pcb->refused_data)
        pbuf_free(pcb->refused_data);
    if (reset && old_state != CLOSED)
        tcp_rst_impl(seqno, ackno, &local, &remote, lport, rport, v6);
    tcp_pcb_free(pcb);
    if (errf)
        errf(arg, E_ABORTED);
}

void tcp_abort(tcp_pcb *pcb) { tcp_abandon(pcb, 1); }

err_t tcp_reoffer_refused(tcp_pcb *pcb)
{
    pbuf *rest = pcb->refused_data;
    uint8_t refused_flags = rest->flags;
    pcb->refused_data = nullptr;
    err_t err = pcb->recv ? pcb->recv(pcb->cb_arg, pcb, rest, E_OK) : tcp_default_recv(nullptr, pcb, rest, E_OK);
    if (err == E_OK) {
        if (refused_flags & PBUF_FLAG_FIN_PENDING) {
            if (pcb->rcv_wnd != TCP_WND)
                pcb->rcv_wnd++;
            if (pcb->recv) {
                err = pcb->recv(pcb->cb_arg, pcb, nullptr, E_OK);
                if (err == E_ABORTED)
                    return E_ABORTED;
            }
        }
    } else if (err == E_ABORTED) {
        return E_ABORTED;
    } else {
        pcb->refused_data = rest;
    }
    return E_OK;
}

void tcp_fasttmr()
{
    tcpip_ctx &s = tcpip_state();
    ++s.tcp_timer_pass;
restart:
    for (tcp_pcb *pcb = s.tcp_active_pcbs; pcb;) {
        if (pcb->last_timer_pass == s.tcp_timer_pass) {
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer_pass = s.tcp_timer_pass;
        if (pcb->flags & TF_DELAYED_ACK) {
            tcp_ack_now(pcb);
            tcp_output(pcb);
            pcb->flags &= static_cast<uint8_t>(~(TF_DELAYED_ACK | TF_IMMEDIATE_ACK));
        }
        tcp_pcb *next = pcb->next;
        if (pcb->refused_data) {
            s.active_pcbs_changed = 0;
            tcp_reoffer_refused(pcb);
            if (s.active_pcbs_changed)
                goto restart;
        }
        pcb = next;
    }
}

// The coarse timer of every connection, once per TCP_SLOW_INTERVAL_MS.
// Callbacks run from inside the walk (an error callback for a removed pcb, a
// poll callback) may close or abort any other pcb and so change the active
// list under us. Each callback is therefore followed by a check of
// active_pcbs_changed and, when the list moved, the walk starts again from
// the head. The pass marker stamped on each pcb makes that restart skip the
// pcbs this tick already handled, so no pcb is timed twice in one tick.
void tcp_slowtmr()
{
    tcpip_ctx &s = tcpip_state();
    ++s.tcp_tick_count;
    ++s.tcp_timer_pass;
restart:
    tcp_pcb *prev = nullptr;
    tcp_pcb *pcb = s.tcp_active_pcbs;
    while (pcb) {
        if (pcb->last_timer_pass == s.tcp_timer_pass) {
            prev = pcb;
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer_pass = s.tcp_timer_pass;
        int remove = 0, reset = 0;
        // Give up after the last retransmission of a SYN or of data: the path
        // or the peer is gone (RFC 9293 section 3.8.3, the R2 threshold).
        // Retransmissions a peer's segments cause run outside this timer and
        // can pass the limit between two ticks; past it the back-off table
        // has no entry either.
        if (pcb->state == SYN_SENT && pcb->rexmit_count >= TCP_SYNMAXRTX) {
            remove++;
            engine_count(g_engine_counts.rexmit_gave_up);
        } else if (pcb->rexmit_count >= TCP_MAXRTX) {
            remove++;
            engine_count(g_engine_counts.rexmit_gave_up);
        } else if (pcb->persist_step > 0) {
            // The peer's window is closed: probe it on a backing-off schedule
            // instead of retransmitting, so that a lost window update cannot
            // deadlock both sides (RFC 9293 section 3.8.6.1).
            pcb->persist_ticks++;
            if (pcb->persist_ticks >= tcp_persist_backoff[pcb->persist_step - 1]) {
                pcb->persist_ticks = 0;
                if (pcb->persist_step < sizeof(tcp_persist_backoff))
                    pcb->persist_step++;
                tcp_zero_window_probe(pcb);
            }
        } else {
            if (pcb->rexmit_ticks >= 0)
                pcb->rexmit_ticks++;
            if (pcb->unacked && pcb->rexmit_ticks >= pcb->rto) {
                // Retransmission time-out: back the timer off exponentially (RFC
                // 6298 section 5.5). A SYN keeps its initial RTO, as there is no RTT
                // sample yet to scale.
                if (pcb->state != SYN_SENT) {
                    pcb->rto = static_cast<int16_t>(((pcb->srtt >> 3) + pcb->rttvar) << tcp_backoff[pcb->rexmit_count]);
                }
                pcb->rexmit_ticks = 0;
                // After a time-out the network is taken to be congested: ssthresh
                // drops to half of what was in flight (at least two segments) and
                // cwnd to one segment, the loss window (RFC 5681 section 3.1).
                uint16_t eff_wnd = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
                pcb->ssthresh = static_cast<uint16_t>(eff_wnd >> 1);
                if (pcb->ssthresh < 2 * pcb->mss)
                    pcb->ssthresh = static_cast<uint16_t>(2 * pcb->mss);
                pcb->cwnd = pcb->mss;
                tcp_rexmit_rto(pcb);
            }
        }
        uint32_t idle = s.tcp_tick_count - pcb->last_activity;
        // A peer that never closes its half would hold a FIN_WAIT_2 pcb for
        // ever once our side can no longer receive; bound it.
        if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) && idle > TCP_FIN_WAIT_TICKS)
            remove++;
        // Keep-alives only where data could still flow; after the last probe
        // goes unanswered the connection is reset (RFC 1122 section 4.2.3.6).
        if ((pcb->sock_options & SOF_KEEPALIVE) && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
            if (idle > (pcb->keepalive_idle + TCP_KEEPCNT * TCP_KEEPINTVL_MS) / TCP_SLOW_INTERVAL_MS) {
                remove++;
                reset++;
            } else if (idle > (pcb->keepalive_idle + pcb->keepalive_probes * TCP_KEEPINTVL_MS) / TCP_SLOW_INTERVAL_MS) {
                tcp_keepalive(pcb);
                pcb->keepalive_probes++;
            }
        }
        // Out-of-order segments whose gap has not been filled for several RTOs
        // are unlikely to be used: free them rather than hold the memory.
        if (pcb->ooseq && idle >= 6u * static_cast<uint32_t>(pcb->rto)) {
            tcp_segs_free(pcb->ooseq);
            pcb->ooseq = nullptr;
        }
        // Half-open connections whose handshake never completes, and LAST_ACK
        // waiting for an ACK of our FIN that never comes, end after a bound.
        if (pcb->state == SYN_RCVD && idle > TCP_SYN_RCVD_TICKS) {
            remove++;
            engine_count(g_engine_counts.handshake_gave_up);
        } else if (pcb->state == LAST_ACK && idle > TCP_MSL_TICKS) {
            remove++;
        }
        if (remove) {
            // Unlink before the error callback runs: the callback must not find
            // the pcb in the list, and the pcb is freed before it is told.
            tcp_pcb_purge(pcb);
            if (prev) {
                prev->next = pcb->next;
            } else {
                s.tcp_active_pcbs = pcb->next;
            }
            if (reset) {
                tcp_rst_impl(pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_addr, &pcb->remote_addr, pcb->local_port,
                             pcb->remote_port, pcb->is_ipv6);
            }
            tcp_err_fn errf = pcb->err;
            void *arg = pcb->cb_arg;
            tcp_pcb *dead = pcb;
            pcb = pcb->next;
            tcp_pcb_free(dead);
            s.active_pcbs_changed = 0;
            if (errf)
                errf(arg, E_ABORTED);
            if (s.active_pcbs_changed)
                goto restart;
        } else {
            // The next pcb is taken before the poll callback, which may free prev
            // itself only by way of a list change, caught by the restart check.
            prev = pcb;
            pcb = pcb->next;
            ++prev->poll_ticks;
            if (prev->poll_ticks >= prev->poll_interval) {
                prev->poll_ticks = 0;
                s.active_pcbs_changed = 0;
                if (prev->poll) {
                    err_t err = prev->poll(prev->cb_arg, prev);
                    if (s.active_pcbs_changed)
                        goto restart;
                    if (err == E_OK)
                        tcp_output(prev);
                } else {
                    tcp_output(prev);
                }
            }
        }
    }
    // TIME_WAIT pcbs have no callbacks left; they only keep the port pair
    // from being reused while old segments may still arrive (RFC 9293
    // section 3.6.1, 2 MSL), then go.
    prev = nullptr;
    pcb = s.tcp_tw_pcbs;
    while (pcb) {
        if (s.tcp_tick_count - pcb->last_activity > TCP_MSL_TICKS) {
            tcp_pcb *dead = pcb;
            if (prev) {
                prev->next = pcb->next;
            } else {
                s.tcp_tw_pcbs = pcb->next;
            }
            pcb = pcb->next;
            tcp_pcb_free(dead);
        } else {
            prev = pcb;
            pcb = pcb->next;
        }
    }
}
