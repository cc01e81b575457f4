// TCP input: finds the connection or listener of a segment, runs the state
// machine, processes acknowledgements and data, and reports to the engine
// through the callbacks.
#include <cstring>

#include "engine/base/EngineCounts.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/ip6.h"
#include "engine/tcpip/tcp_priv.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

// Answers the segment in hand with a RST built from its own numbers. The segment's ackno is passed
// together with seqno + tcplen, so the reply covers the segment's whole sequence space, SYN and
// FIN included. The current destination address and port are passed before the source ones.
// Example: a stray SYN with seqno 1000 and no data has tcplen 1, which gives 1001.
void send_rst_for_segment(tcpip_ctx &s)
{
    tcp_rst_impl(s.ackno, s.seqno + s.tcplen, &s.current_dst, &s.current_src, s.tcphdr->dest, s.tcphdr->src,
                 s.current_is_ipv6);
}

// Walks the options after the fixed header; their length is (data offset - 5) * 4 bytes, so a data
// offset of 8 gives 12 option bytes. Kind 0 ends the list, kind 1 is a one-byte pad, kind 2 is
// MSS, and any other kind is skipped by its length byte. A segment without an MSS option leaves
// pcb->mss as it was.
void tcp_parseopt(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    // tcp_input has already checked that the data offset is at least TCP_HLEN and lies within the
    // first pbuf piece, so every byte up to max_c can be read here.
    const auto *opts = reinterpret_cast<const uint8_t *>(s.tcphdr) + TCP_HLEN;
    int max_c = (TCPH_HDRLEN(s.tcphdr) - 5) * 4;
    int c = 0;
    while (c < max_c) {
        switch (opts[c]) {
            case 0:
                return;
            case 1:
                c++;
                break;
            case 2: {
                // An MSS option must have length 4 and fit entirely inside the option area;
                // otherwise parsing stops and mss keeps its value.
                if (c + 4 > max_c || opts[c + 1] != 4)
                    return;
                uint16_t mss = static_cast<uint16_t>((opts[c + 2] << 8) | opts[c + 3]);
                // 0, or anything above TCP_MSS, becomes TCP_MSS. Example: 9000 gives 1460, while
                // 536 stays 536.
                pcb->mss = (mss > TCP_MSS || mss == 0) ? TCP_MSS : mss;
                c += 4;
                break;
            }
            default:
                // A length byte of 0 would never advance c, and a kind on the last byte has no
                // length byte; both end parsing instead of looping or reading past max_c.
                if (c + 1 >= max_c || opts[c + 1] == 0)
                    return;
                c += opts[c + 1];
                break;
        }
    }
}

// snd_nxt is our FIN only once nothing is left unsent: a window or cwnd
// can hold back the last data and the FIN queued behind it, and an
// acknowledgement of what went out so far must not end the connection
// before they are sent.
bool acks_our_fin(const tcp_pcb *pcb, const tcpip_ctx &s)
{
    return (s.flags & TCP_ACK) && s.ackno == pcb->snd_nxt && pcb->unsent == nullptr;
}

// Takes the pcb off the active list before linking it onto the TIME_WAIT list. A pcb has one next
// link, so it can sit on only one list at a time.
void to_time_wait(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    tcp_pcb_purge(pcb);
    tcp_rmv(&s.tcp_active_pcbs, pcb);
    pcb->state = TIME_WAIT;
    tcp_reg(&s.tcp_tw_pcbs, pcb);
}

// A RST is ignored, an ACK gets a RST because no connection exists for it, and any other non-SYN
// is dropped. A SYN creates a pcb in SYN_RCVD that copies the listener's argument, accept
// callback, interface binding and inheritable options; the SYN-ACK is then queued and sent.
err_t tcp_listen_input(tcp_pcb *lpcb)
{
    tcpip_ctx &s = tcpip_state();
    if (s.flags & TCP_RST)
        return E_OK;
    if (s.flags & TCP_ACK) {
        engine_count(g_engine_counts.unknown_reset);
        send_rst_for_segment(s);
        return E_OK;
    }
    if (!(s.flags & TCP_SYN))
        return E_OK;
    // The new pcb takes the listener's priority.
    tcp_pcb *npcb = tcp_alloc(lpcb->priority);
    if (!npcb) {
        engine_count(g_engine_counts.syn_refused);
        // tcp_input ignores this return value and frees the segment, so nothing of this SYN is
        // kept.
        return E_NOMEM;  // the peer retries its SYN
    }
    npcb->is_ipv6 = s.current_is_ipv6;
    npcb->local_addr = s.current_dst;
    npcb->remote_addr = s.current_src;
    npcb->netif_bound = lpcb->netif_bound;
    std::memcpy(npcb->netif_name, lpcb->netif_name, 3);
    npcb->local_port = s.tcphdr->dest;
    npcb->remote_port = s.tcphdr->src;
    // The SYN uses one sequence number, so a peer ISN of 5000 gives rcv_nxt 5001. The announced
    // edge starts there, since no window has been announced yet.
    npcb->rcv_nxt = s.seqno + 1;
    npcb->rcv_ann_edge = npcb->rcv_nxt;
    npcb->state = SYN_RCVD;
    // The window offered in the SYN seeds the send window, its maximum and ssthresh.
    npcb->snd_wnd = npcb->snd_wnd_max = npcb->ssthresh = s.tcphdr->wnd;
    // One below the SYN's seqno, so the handshake's ACK (seqno ISN+1) passes tcp_receive's
    // newer-than test and sets the window.
    npcb->snd_wl1 = s.seqno - 1;
    npcb->cb_arg = lpcb->cb_arg;
    npcb->accept = lpcb->accept;
    npcb->sock_options = lpcb->sock_options & SOF_INHERITED;
    // Registered on the active list so the peer's ACK is matched by tcp_input's active-list scan
    // and reaches the SYN_RCVD case of tcp_process.
    tcp_reg(&s.tcp_active_pcbs, npcb);
    // Reads the MSS from the SYN still held in s.tcphdr; tcp_eff_send_mss then adjusts it for the
    // route between the two addresses.
    tcp_parseopt(npcb);
    npcb->mss = tcp_eff_send_mss(npcb->mss, &npcb->local_addr, &npcb->remote_addr, npcb->is_ipv6);
    err_t rc = tcp_enqueue_flags(npcb, TCP_SYN | TCP_ACK);
    if (rc != E_OK) {
        engine_count(g_engine_counts.syn_refused);
        // reset 0: nothing has been sent for this pcb yet.
        tcp_abandon(npcb, 0);
        return rc;
    }
    return tcp_output(npcb);
}

// A RST is ignored. A SYN inside the window is answered with a RST. A FIN updates last_activity to
// the current tick. Any segment that takes sequence space gets an immediate ACK, which
// re-acknowledges a retransmitted FIN.
void tcp_timewait_input(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    if (s.flags & TCP_RST)
        return;
    if (s.flags & TCP_SYN) {
        // The upper bound is inclusive. Example: rcv_nxt 1000 and rcv_wnd 5840 put 1000..6840 in
        // range. A SYN outside it falls through, and with tcplen at least 1 it gets an ACK.
        if (TCP_SEQ_BETWEEN(s.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            engine_count(g_engine_counts.syn_timewait_reset);
            send_rst_for_segment(s);
            return;
        }
    } else if (s.flags & TCP_FIN) {
        pcb->last_activity = s.tcp_tick_count;
    }
    if (s.tcplen > 0) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
}

// Queued segments that seg covers completely are freed (a FIN among them
// moves to seg); seg is cut to end where the next remaining one starts.
void tcp_oos_insert_segment(tcp_seg *cseg, tcp_seg *next)
{
    // Nothing after a FIN counts, so every segment queued behind it is freed.
    if (TCPH_FLAGS(cseg->tcphdr) & TCP_FIN) {
        tcp_segs_free(next);
        next = nullptr;
    } else {
        // Example: cseg covers 100..300. A queued 150..250 is freed because 300 >= 250. A
        // following 280..400 overlaps it (300 > 280), so cseg is cut to 180 bytes and ends at 280.
        while (next && TCP_SEQ_GEQ(cseg->tcphdr->seqno + cseg->len, next->tcphdr->seqno + next->len)) {
            if (TCPH_FLAGS(next->tcphdr) & TCP_FIN)
                TCPH_SET_FLAG(cseg->tcphdr, TCP_FIN);
            tcp_seg *old = next;
            next = next->next;
            tcp_seg_free(old);
        }
        if (next && TCP_SEQ_GT(cseg->tcphdr->seqno + cseg->len, next->tcphdr->seqno)) {
            cseg->len = static_cast<uint16_t>(next->tcphdr->seqno - cseg->tcphdr->seqno);
            pbuf_realloc(cseg->p, cseg->len);
        }
    }
    cseg->next = next;
}

// Keeps ooseq sorted by seqno and free of overlap. A segment with the same start replaces the
// queued one only if it is longer. One that starts before the head goes in front. One that starts
// between two queued segments is linked in between and trims the earlier one's tail. One that
// starts after the last is appended unless the last holds a FIN. A failed copy silently drops the
// segment.
void queue_out_of_order(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    uint32_t seqno = s.seqno;
    if (!pcb->ooseq) {
        pcb->ooseq = tcp_seg_copy(&s.inseg);
        return;
    }
    tcp_seg *prev = nullptr;
    for (tcp_seg *next = pcb->ooseq; next; next = next->next) {
        if (seqno == next->tcphdr->seqno) {
            // An equal or shorter duplicate is dropped. A longer one takes next's place, and
            // tcp_oos_insert_segment frees next because the copy covers it.
            if (s.inseg.len > next->len) {
                tcp_seg *cseg = tcp_seg_copy(&s.inseg);
                if (cseg) {
                    if (prev) {
                        prev->next = cseg;
                    } else {
                        pcb->ooseq = cseg;
                    }
                    tcp_oos_insert_segment(cseg, next);
                }
            }
            return;
        }
        if (!prev) {
            if (TCP_SEQ_LT(seqno, next->tcphdr->seqno)) {
                tcp_seg *cseg = tcp_seg_copy(&s.inseg);
                if (cseg) {
                    pcb->ooseq = cseg;
                    tcp_oos_insert_segment(cseg, next);
                }
                return;
            }
        } else if (TCP_SEQ_BETWEEN(seqno, prev->tcphdr->seqno + 1, next->tcphdr->seqno - 1)) {
            tcp_seg *cseg = tcp_seg_copy(&s.inseg);
            if (cseg) {
                if (TCP_SEQ_GT(prev->tcphdr->seqno + prev->len, seqno)) {
                    prev->len = static_cast<uint16_t>(seqno - prev->tcphdr->seqno);
                    pbuf_realloc(prev->p, prev->len);
                }
                prev->next = cseg;
                tcp_oos_insert_segment(cseg, next);
            }
            return;
        }
        // This case is tested only at the last queued segment; earlier segments fall through to
        // the next iteration.
        if (!next->next && TCP_SEQ_GT(seqno, next->tcphdr->seqno)) {
            if (TCPH_FLAGS(next->tcphdr) & TCP_FIN)
                return;  // nothing lies beyond a FIN
            tcp_seg *cseg = tcp_seg_copy(&s.inseg);
            if (!cseg)
                return;
            next->next = cseg;
            if (TCP_SEQ_GT(next->tcphdr->seqno + next->len, seqno)) {
                next->len = static_cast<uint16_t>(seqno - next->tcphdr->seqno);
                pbuf_realloc(next->p, next->len);
            }
            // Uses tcplen (FIN included) against the right edge rcv_nxt + rcv_wnd. Example:
            // rcv_nxt 1000, rcv_wnd 2000, seqno 2500 and tcplen 800 reach 3300 > 3000, so the copy
            // is cut to 500 bytes and loses the FIN that lay beyond the edge.
            if (TCP_SEQ_GT(seqno + s.tcplen, pcb->rcv_nxt + pcb->rcv_wnd)) {
                TCPH_UNSET_FLAG(cseg->tcphdr, TCP_FIN);
                cseg->len = static_cast<uint16_t>(pcb->rcv_nxt + pcb->rcv_wnd - seqno);
                pbuf_realloc(cseg->p, cseg->len);
            }
            return;
        }
        prev = next;
    }
}

void take_window(tcp_pcb *pcb, uint16_t n)
{
    // Queued data never lies beyond the window it was accepted in; stay at 0
    // rather than wrap should that ever be violated.
    pcb->rcv_wnd = n > pcb->rcv_wnd ? 0 : static_cast<uint16_t>(pcb->rcv_wnd - n);
}

// Handles a segment that starts exactly at rcv_nxt. It trims the segment to the window, merges it
// with ooseq and advances rcv_nxt. It then leaves the data in s.recv_data for tcp_input to
// deliver, and pulls in every queued segment that has become contiguous.
void tcp_receive_in_order(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    tcp_seg &inseg = s.inseg;
    s.tcplen = TCP_TCPLEN(&inseg);
    // Example: rcv_wnd 1000 and 1500 bytes plus FIN give tcplen 1501. The FIN is dropped and len
    // becomes 1000; with a SYN, the SYN takes one of those numbers, leaving 999 data bytes.
    if (s.tcplen > pcb->rcv_wnd) {
        TCPH_UNSET_FLAG(inseg.tcphdr, TCP_FIN);
        inseg.len = pcb->rcv_wnd;
        if (TCPH_FLAGS(inseg.tcphdr) & TCP_SYN)
            inseg.len--;
        pbuf_realloc(inseg.p, inseg.len);
        s.tcplen = TCP_TCPLEN(&inseg);
        TCPIP_CHECK("tcp_receive", "tcp_receive: segment not trimmed correctly to rcv_wnd\n",
                    s.seqno + s.tcplen == pcb->rcv_nxt + pcb->rcv_wnd);
    }
    if (pcb->ooseq) {
        // Everything held out of order lies beyond this FIN and is freed.
        if (TCPH_FLAGS(inseg.tcphdr) & TCP_FIN) {
            tcp_segs_free(pcb->ooseq);
            pcb->ooseq = nullptr;
        } else {
            tcp_seg *next = pcb->ooseq;
            // Frees the queued segments this one fully covers; a FIN among them moves onto inseg
            // unless inseg carries a SYN. inseg is then cut to end where the first remaining
            // segment starts, so the drain loop below appends it without overlap.
            while (next && TCP_SEQ_GEQ(s.seqno + s.tcplen, next->tcphdr->seqno + next->len)) {
                if ((TCPH_FLAGS(next->tcphdr) & TCP_FIN) && !(TCPH_FLAGS(inseg.tcphdr) & TCP_SYN)) {
                    TCPH_SET_FLAG(inseg.tcphdr, TCP_FIN);
                    s.tcplen = TCP_TCPLEN(&inseg);
                }
                tcp_seg *old = next;
                next = next->next;
                tcp_seg_free(old);
            }
            if (next && TCP_SEQ_GT(s.seqno + s.tcplen, next->tcphdr->seqno)) {
                inseg.len = static_cast<uint16_t>(next->tcphdr->seqno - s.seqno);
                if (TCPH_FLAGS(inseg.tcphdr) & TCP_SYN)
                    inseg.len--;
                pbuf_realloc(inseg.p, inseg.len);
                s.tcplen = TCP_TCPLEN(&inseg);
            }
            pcb->ooseq = next;
        }
    }
    // Advances by the full sequence length: seqno 1000 with 500 bytes and a FIN gives 1501.
    pcb->rcv_nxt = s.seqno + s.tcplen;
    take_window(pcb, s.tcplen);
    tcp_update_rcv_ann_wnd(pcb);
    // Ownership of the payload moves to recv_data. Clearing inseg.p keeps tcp_input's cleanup from
    // freeing it. An empty payload, such as a bare FIN, stays with inseg and is freed there.
    if (inseg.p->tot_len > 0) {
        s.recv_data = inseg.p;
        inseg.p = nullptr;
    }
    if (TCPH_FLAGS(inseg.tcphdr) & TCP_FIN)
        s.recv_flags |= RECV_GOT_FIN;
    // Appends each queued segment that now starts at rcv_nxt. pbuf_cat chains it onto recv_data,
    // so one recv call gets all of the data. A FIN found here moves ESTABLISHED to CLOSE_WAIT
    // directly; other states act on RECV_GOT_FIN in tcp_process.
    while (pcb->ooseq && pcb->ooseq->tcphdr->seqno == pcb->rcv_nxt) {
        tcp_seg *cseg = pcb->ooseq;
        uint16_t len = TCP_TCPLEN(cseg);
        pcb->rcv_nxt += len;
        take_window(pcb, len);
        tcp_update_rcv_ann_wnd(pcb);
        if (cseg->p->tot_len > 0) {
            if (s.recv_data) {
                pbuf_cat(s.recv_data, cseg->p);
            } else {
                s.recv_data = cseg->p;
            }
            cseg->p = nullptr;
        }
        if (TCPH_FLAGS(cseg->tcphdr) & TCP_FIN) {
            s.recv_flags |= RECV_GOT_FIN;
            if (pcb->state == ESTABLISHED)
                pcb->state = CLOSE_WAIT;
        }
        pcb->ooseq = cseg->next;
        tcp_seg_free(cseg);
    }
    // Every second in-order segment is acknowledged at once.
    if (pcb->flags & TF_DELAYED_ACK) {
        pcb->flags &= static_cast<uint8_t>(~TF_DELAYED_ACK);
        pcb->flags |= TF_IMMEDIATE_ACK;
    } else {
        pcb->flags |= TF_DELAYED_ACK;
    }
    if (pcb->is_ipv6)
        nd6_reachability_hint(&s.current_src);
}

// Handles the ACK part first: window update, duplicate or new acknowledgement, freeing covered
// segments from unacked and then unsent, and an RTT sample. Then it handles the data: bytes
// already received are cut off the front; an in-window segment goes in order or to ooseq; anything
// else gets an empty ACK.
void tcp_receive(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    TCPIP_CHECK("tcp_receive", "tcp_receive: wrong state", pcb->state >= ESTABLISHED);
    if (s.flags & TCP_ACK) {
        // Captured before the window update below, so the duplicate test can tell whether this
        // segment moved the right edge.
        uint32_t right_wnd_edge = pcb->snd_wnd + pcb->snd_wl2;
        // Take the window only from a segment newer than the one it last came
        // from (SND.WL1 and SND.WL2), so a reordered old segment cannot shrink
        // it again (RFC 9293 section 3.10.7.4). A closed window starts the
        // persist timer that tcp_slowtmr runs.
        if (TCP_SEQ_LT(pcb->snd_wl1, s.seqno) || (pcb->snd_wl1 == s.seqno && TCP_SEQ_LT(pcb->snd_wl2, s.ackno)) ||
            (pcb->snd_wl2 == s.ackno && s.tcphdr->wnd > pcb->snd_wnd)) {
            pcb->snd_wnd = s.tcphdr->wnd;
            if (pcb->snd_wnd_max < pcb->snd_wnd)
                pcb->snd_wnd_max = pcb->snd_wnd;
            pcb->snd_wl1 = s.seqno;
            pcb->snd_wl2 = s.ackno;
            // Probing starts at step 1. persist_ticks is reset only when probing was not already
            // running, so repeated zero-window updates do not restart the back-off.
            if (pcb->snd_wnd == 0) {
                if (pcb->persist_step == 0) {
                    pcb->persist_ticks = 0;
                    pcb->persist_step = 1;
                }
            } else if (pcb->persist_step > 0) {
                pcb->persist_step = 0;
            }
        }
        // An ackno at or below snd_una acknowledges nothing new.
        if (TCP_SEQ_LEQ(s.ackno, pcb->snd_una)) {
            pcb->acked_bytes = 0;
            bool dup = false;
            // A duplicate ACK carries no data, leaves the window as it was and
            // acknowledges nothing new while data is outstanding (RFC 5681
            // section 2). The third one triggers fast retransmit; each one after
            // it stands for a segment that left the network and inflates cwnd by
            // one segment (RFC 5681 section 3.2).
            if (s.tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == right_wnd_edge && pcb->rexmit_ticks >= 0 &&
                pcb->snd_una == s.ackno) {
                dup = true;
                if (pcb->dup_acks < 0xff)
                    ++pcb->dup_acks;
                // Example: mss 1460 and cwnd 4380 give 5840 on the fourth duplicate. The increase
                // is skipped if the 16-bit sum would wrap.
                if (pcb->dup_acks > 3) {
                    if (static_cast<uint16_t>(pcb->cwnd + pcb->mss) > pcb->cwnd)
                        pcb->cwnd = static_cast<uint16_t>(pcb->cwnd + pcb->mss);
                } else if (pcb->dup_acks == 3) {
                    tcp_rexmit_fast(pcb);
                }
            }
            if (!dup)
                pcb->dup_acks = 0;
        } else if (TCP_SEQ_BETWEEN(s.ackno, pcb->snd_una + 1, pcb->snd_nxt)) {
            if (pcb->flags & TF_FAST_RECOVERY) {
                pcb->flags &= static_cast<uint8_t>(~TF_FAST_RECOVERY);
                // Fast recovery ends here, and cwnd falls back to ssthresh.
                pcb->cwnd = pcb->ssthresh;
            }
            // New data acknowledged: the back-off ends and the RTO is computed
            // afresh from the estimates (RFC 6298 section 5).
            pcb->rexmit_count = 0;
            pcb->rto = static_cast<int16_t>((pcb->srtt >> 3) + pcb->rttvar);
            // The count includes SYN and FIN sequence numbers: the loops below subtract one for
            // each FIN they free, and tcp_process subtracts one for a SYN. Example: snd_una 1000
            // and ackno 2461 give 1461. snd_space still grows by the full count.
            pcb->acked_bytes = static_cast<uint16_t>(s.ackno - pcb->snd_una);
            pcb->snd_space = static_cast<uint16_t>(pcb->snd_space + pcb->acked_bytes);
            pcb->dup_acks = 0;
            pcb->snd_una = s.ackno;
            // Slow start below ssthresh (one segment per ACK), congestion
            // avoidance above it (about one segment per round trip), RFC 5681
            // section 3.1. The checks keep the 16-bit window from wrapping.
            if (pcb->state >= ESTABLISHED) {
                if (pcb->cwnd < pcb->ssthresh) {
                    if (static_cast<uint16_t>(pcb->cwnd + pcb->mss) > pcb->cwnd)
                        pcb->cwnd = static_cast<uint16_t>(pcb->cwnd + pcb->mss);
                } else {
                    // Adds mss*mss/cwnd per ACK, which comes to about one mss per window. Example:
                    // mss 1460 and cwnd 14600 add 146. The product is computed in int, so it does
                    // not overflow.
                    uint16_t new_cwnd = static_cast<uint16_t>(pcb->cwnd + pcb->mss * pcb->mss / pcb->cwnd);
                    if (new_cwnd > pcb->cwnd)
                        pcb->cwnd = new_cwnd;
                }
            }
            // Frees each unacked segment whose whole range (start + tcplen) ends at or below
            // ackno; a segment that is only partly acknowledged stays. snd_queuelen falls by each
            // freed segment's pbuf count.
            while (pcb->unacked && TCP_SEQ_LEQ(seg_seqno_out(pcb->unacked) + TCP_TCPLEN(pcb->unacked), s.ackno)) {
                tcp_seg *next = pcb->unacked;
                pcb->unacked = next->next;
                uint8_t clen = pbuf_clen(next->p);
                TCPIP_CHECK("tcp_receive", "pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
                if (pcb->acked_bytes > 0 && (TCPH_FLAGS(next->tcphdr) & TCP_FIN))
                    pcb->acked_bytes--;
                pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - clen);
                tcp_seg_free(next);
            }
            // The retransmission clock restarts at 0 while anything is still outstanding and is
            // set to -1 once all is acknowledged. poll_ticks also restarts on this progress.
            pcb->rexmit_ticks = pcb->unacked ? 0 : -1;
            pcb->poll_ticks = 0;
        } else {
            pcb->acked_bytes = 0;
        }
        // Segments still on unsent are freed in the same way when ackno lies between a segment's
        // end and snd_nxt. unsent_oversize is cleared when the list empties, since no last segment
        // is left to fill.
        while (pcb->unsent &&
               TCP_SEQ_BETWEEN(s.ackno, seg_seqno_out(pcb->unsent) + TCP_TCPLEN(pcb->unsent), pcb->snd_nxt)) {
            tcp_seg *next = pcb->unsent;
            pcb->unsent = next->next;
            if (!pcb->unsent)
                pcb->unsent_oversize = 0;
            uint8_t clen = pbuf_clen(next->p);
            TCPIP_CHECK("tcp_receive", "pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
            if (pcb->acked_bytes > 0 && (TCPH_FLAGS(next->tcphdr) & TCP_FIN))
                pcb->acked_bytes--;
            pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - clen);
            tcp_seg_free(next);
        }
        // One timed segment at a time, never a retransmitted one (Karn's rule:
        // tcp_rexmit clears rtt_start). srtt is kept scaled by 8 and rttvar by
        // 4, so the updates are shifts: RFC 6298 section 2.3 with alpha 1/8 and
        // beta 1/4.
        if (pcb->rtt_start != 0 && TCP_SEQ_LT(pcb->rtt_seq, s.ackno)) {
            // m starts as the sample in ticks. Example: srtt 24 (3 ticks), rttvar 4 and a sample
            // of 5 give m 2 and srtt 26, then m 1 and rttvar 5, so rto = 3 + 5 = 8 ticks.
            int16_t m = static_cast<int16_t>(s.tcp_tick_count - pcb->rtt_start);
            m = static_cast<int16_t>(m - (pcb->srtt >> 3));
            pcb->srtt = static_cast<int16_t>(pcb->srtt + m);
            if (m < 0)
                m = static_cast<int16_t>(-m);
            m = static_cast<int16_t>(m - (pcb->rttvar >> 2));
            pcb->rttvar = static_cast<int16_t>(pcb->rttvar + m);
            pcb->rto = static_cast<int16_t>((pcb->srtt >> 3) + pcb->rttvar);
            pcb->rtt_start = 0;
        }
    }

    if (s.tcplen > 0 && (pcb->state == ESTABLISHED || pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2)) {
        // The segment straddles rcv_nxt. Example: seqno 1000, tcplen 500 and rcv_nxt 1200 give off
        // 200; the segment keeps 300 bytes and starts at 1200.
        if (TCP_SEQ_BETWEEN(pcb->rcv_nxt, s.seqno + 1, s.seqno + s.tcplen - 1)) {
            // Starts before what we expect: drop the part already received.
            uint32_t off = pcb->rcv_nxt - s.seqno;
            pbuf *p = s.inseg.p;
            // If the cut passes the first pbuf, leading pieces are emptied (len 0), and their
            // tot_len is set to what remains of the whole. pbuf_header then trims the rest from
            // the piece where the cut falls.
            if (p->len < off) {
                uint16_t new_tot_len = static_cast<uint16_t>(p->tot_len - off);
                while (p->len < off) {
                    off -= p->len;
                    p->tot_len = new_tot_len;
                    p->len = 0;
                    p = p->next;
                }
            }
            pbuf_header(p, static_cast<int16_t>(-static_cast<int32_t>(off)));
            s.inseg.len = static_cast<uint16_t>(s.inseg.len - (pcb->rcv_nxt - s.seqno));
            s.inseg.tcphdr->seqno = s.seqno = pcb->rcv_nxt;
        }
        // The window is [rcv_nxt, rcv_nxt + rcv_wnd - 1]. With rcv_wnd 0 the range is empty, so
        // every data segment gets an empty ACK.
        if (TCP_SEQ_BETWEEN(s.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
            if (pcb->rcv_nxt == s.seqno) {
                tcp_receive_in_order(pcb);
            } else {
                // A duplicate ACK at once lets the peer's fast retransmit fill the gap.
                tcp_send_empty_ack(pcb);
                queue_out_of_order(pcb);
            }
        } else {
            // Data outside the window is not taken; the ACK tells the peer what is expected next.
            tcp_send_empty_ack(pcb);
        }
    } else if (!TCP_SEQ_BETWEEN(s.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
        tcp_ack_now(pcb);
    }
}

// Runs the state machine for a segment that matched an active pcb. It returns E_RESET with
// RECV_RESET set for an acceptable RST, E_ABORTED when a callback has freed the pcb, and E_OK
// otherwise. tcp_input acts on recv_flags afterwards.
err_t tcp_process(tcp_pcb *pcb)
{
    tcpip_ctx &s = tcpip_state();
    if (s.flags & TCP_RST) {
        // In SYN_SENT a RST counts only if it acknowledges exactly our SYN. Otherwise its seqno
        // must lie in rcv_nxt..rcv_nxt+rcv_wnd, inclusive at both ends.
        bool acceptable = pcb->state == SYN_SENT ? s.ackno == pcb->snd_nxt
                                                 : TCP_SEQ_BETWEEN(s.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd);
        if (!acceptable)
            return E_OK;
        s.recv_flags |= RECV_RESET;
        pcb->flags &= static_cast<uint8_t>(~TF_DELAYED_ACK);
        return E_RESET;
    }
    // A SYN in a synchronized state, or in SYN_RCVD with another initial
    // sequence number (the peer gave up on this attempt and reuses its port),
    // gets an ACK (RFC 793 section 3.9, an unacceptable segment): a peer that
    // is still connecting answers it with the RST that frees the tuple, and
    // its next SYN opens a new connection. Being no part of this one, it does
    // not count as activity that keeps a half-open connection.
    if ((s.flags & TCP_SYN) && pcb->state != SYN_SENT &&
        (pcb->state != SYN_RCVD || ((s.flags & TCP_ACK) == 0 && s.seqno != pcb->rcv_nxt - 1))) {
        tcp_ack_now(pcb);
        return E_OK;
    }
    // Once the receive side is closed (TF_RXCLOSED), segments no longer refresh last_activity. Any
    // accepted segment clears the unanswered keep-alive count.
    if (!(pcb->flags & TF_RXCLOSED))
        pcb->last_activity = s.tcp_tick_count;
    pcb->keepalive_probes = 0;
    tcp_parseopt(pcb);

    switch (pcb->state) {
        case SYN_SENT:
            // The SYN-ACK must acknowledge exactly our SYN, the head of unacked. The peer's ISN
            // and window are then taken, the state becomes ESTABLISHED, and the SYN segment is
            // freed.
            if ((s.flags & TCP_ACK) && (s.flags & TCP_SYN) && pcb->unacked &&
                s.ackno == seg_seqno_out(pcb->unacked) + 1) {
                pcb->rcv_nxt = s.seqno + 1;
                pcb->rcv_ann_edge = pcb->rcv_nxt;
                pcb->snd_una = s.ackno;
                pcb->snd_space++;
                pcb->snd_wnd = s.tcphdr->wnd;
                if (pcb->snd_wnd_max < pcb->snd_wnd)
                    pcb->snd_wnd_max = pcb->snd_wnd;
                pcb->snd_wl1 = s.seqno - 1;
                pcb->state = ESTABLISHED;
                pcb->mss = tcp_eff_send_mss(pcb->mss, &pcb->local_addr, &pcb->remote_addr, pcb->is_ipv6);
                // ssthresh is 10 segments, e.g. 14600 for mss 1460. cwnd becomes 2 segments if it
                // was 1, otherwise 1 segment.
                pcb->ssthresh = static_cast<uint16_t>(pcb->mss * 10);
                pcb->cwnd = static_cast<uint16_t>(pcb->cwnd == 1 ? pcb->mss * 2 : pcb->mss);
                tcp_seg *rseg = pcb->unacked;
                pcb->unacked = rseg->next;
                pcb->snd_queuelen--;
                tcp_seg_free(rseg);
                if (!pcb->unacked) {
                    pcb->rexmit_ticks = -1;
                } else {
                    pcb->rexmit_ticks = 0;
                    pcb->rexmit_count = 0;
                }
                if (pcb->connected) {
                    // The callback may abort the pcb; returning E_ABORTED keeps tcp_input from
                    // touching it.
                    err_t err = pcb->connected(pcb->cb_arg, pcb, E_OK);
                    if (err == E_ABORTED)
                        return E_ABORTED;
                }
                tcp_ack_now(pcb);
            } else if (s.flags & TCP_ACK) {
                send_rst_for_segment(s);
            }
            break;
        case SYN_RCVD:
            if (s.flags & TCP_ACK) {
                // The ACK must cover our SYN-ACK. A missing accept callback counts as E_BADARG.
                // Any error other than E_ABORTED aborts the pcb here, and either way E_ABORTED
                // tells tcp_input the pcb is gone.
                if (TCP_SEQ_BETWEEN(s.ackno, pcb->snd_una + 1, pcb->snd_nxt)) {
                    pcb->state = ESTABLISHED;
                    err_t err = pcb->accept ? pcb->accept(pcb->cb_arg, pcb, E_OK) : static_cast<err_t>(E_BADARG);
                    if (err != E_OK) {
                        if (err != E_ABORTED)
                            tcp_abort(pcb);
                        return E_ABORTED;
                    }
                    // tcp_receive runs after accept, so the callbacks installed there see any data
                    // carried by the ACK. cwnd is set afterwards, overwriting the growth
                    // tcp_receive applied, to 2 or 1 segments.
                    uint16_t old_cwnd = pcb->cwnd;
                    tcp_receive(pcb);
                    // Drops the SYN's sequence number, so sent reports only data bytes.
                    if (pcb->acked_bytes != 0)
                        pcb->acked_bytes--;  // the SYN
                    pcb->cwnd = static_cast<uint16_t>(old_cwnd == 1 ? pcb->mss * 2 : pcb->mss);
                    if (s.recv_flags & RECV_GOT_FIN) {
                        tcp_ack_now(pcb);
                        pcb->state = CLOSE_WAIT;
                    }
                } else {
                    send_rst_for_segment(s);
                }
            } else if ((s.flags & TCP_SYN) && s.seqno == pcb->rcv_nxt - 1) {
                tcp_rexmit(pcb);  // the peer lost our SYN-ACK
            }
            break;
        case CLOSE_WAIT:
        case ESTABLISHED:
            tcp_receive(pcb);
            // A received FIN is acknowledged at once; from CLOSE_WAIT the state stays the same.
            if (s.recv_flags & RECV_GOT_FIN) {
                tcp_ack_now(pcb);
                pcb->state = CLOSE_WAIT;
            }
            break;
        case FIN_WAIT_1:
            tcp_receive(pcb);
            // If our FIN is acknowledged as well, the pcb moves straight to TIME_WAIT; otherwise
            // both sides are closing at once, so the state becomes CLOSING.
            if (s.recv_flags & RECV_GOT_FIN) {
                tcp_ack_now(pcb);
                if (acks_our_fin(pcb, s)) {
                    to_time_wait(pcb);
                } else {
                    pcb->state = CLOSING;
                }
            } else if (acks_our_fin(pcb, s)) {
                pcb->state = FIN_WAIT_2;
            }
            break;
        case FIN_WAIT_2:
            tcp_receive(pcb);
            if (s.recv_flags & RECV_GOT_FIN) {
                tcp_ack_now(pcb);
                to_time_wait(pcb);
            }
            break;
        case CLOSING:
            tcp_receive(pcb);
            if (acks_our_fin(pcb, s))
                to_time_wait(pcb);
            break;
        case LAST_ACK:
            tcp_receive(pcb);
            // RECV_CLOSED makes tcp_input call err with E_CLOSED (unless TF_RXCLOSED is set) and
            // free the pcb.
            if (acks_our_fin(pcb, s))
                s.recv_flags |= RECV_CLOSED;
            break;
        default:
            break;
    }
    return E_OK;
}

// Requires the exact four-tuple and the same address family.
bool addr_matches(const tcp_pcb *pcb, const tcpip_ctx &s, const tcp_hdr *h)
{
    return pcb->remote_port == h->src && pcb->local_port == h->dest && pcb->is_ipv6 == s.current_is_ipv6 &&
           ip_addr_eq(pcb->remote_addr, s.current_src, s.current_is_ipv6) &&
           ip_addr_eq(pcb->local_addr, s.current_dst, s.current_is_ipv6);
}

// The first unbound listener with the segment's port wins at once, if it accepts any version or
// has the same family and either the exact or a zero local address. Interface-bound listeners
// match on family and interface name only, whatever the port. The last such one seen is used only
// when no unbound listener matches. prev_out receives the predecessor for the move to the front.
tcp_pcb *select_listener(tcpip_ctx &s, netif *inp, tcp_pcb **prev_out)
{
    char ifname[3] = {inp->name[0], inp->name[1], static_cast<char>('0' + inp->num)};
    tcp_pcb *bound = nullptr;
    tcp_pcb *bound_prev = nullptr;
    tcp_pcb *prev = nullptr;
    for (tcp_pcb *l = s.tcp_listen_pcbs; l; prev = l, l = l->next) {
        if (l->netif_bound) {
            if (l->is_ipv6 == s.current_is_ipv6 && std::memcmp(l->netif_name, ifname, 3) == 0) {
                bound = l;
                bound_prev = prev;
            }
            continue;
        }
        if (l->local_port != s.tcphdr->dest)
            continue;
        if (l->any_version ||
            (l->is_ipv6 == s.current_is_ipv6 && (ip_addr_eq(l->local_addr, s.current_dst, s.current_is_ipv6) ||
                                                 ip_addr_is_zero(l->local_addr, s.current_is_ipv6)))) {
            *prev_out = prev;
            return l;
        }
    }
    *prev_out = bound_prev;
    return bound;
}

}  // namespace

// Checks, converts and strips the header, then looks for a pcb: first the active list, then
// TIME_WAIT, then the listeners. A segment that matches none is answered with a RST. On a match it
// runs tcp_process and the callbacks; the cleanup at done frees whatever was not handed over.
void tcp_input(pbuf *p, netif *inp)
{
    tcpip_ctx &s = tcpip_state();
    if (p->len < TCP_HLEN) {
        pbuf_free(p);
        return;
    }
    auto *h = static_cast<tcp_hdr *>(p->payload);
    // The checksum check is skipped when the pbuf carries PBUF_FLAG_CSUM_VOUCHED.
    const bool verify = !(p->flags & PBUF_FLAG_CSUM_VOUCHED);
    if (s.current_is_ipv6) {
        // A first byte of 0xff is an IPv6 multicast destination, which TCP does not serve.
        if (s.current_dst.addr[0] == 0xff) {
            pbuf_free(p);
            return;
        }
        if (verify && ip6_chksum_pseudo(p, s.current_src, s.current_dst, IP_PROTO_TCP, p->tot_len) != 0) {
            engine_count(g_engine_counts.bad_checksum);
            pbuf_free(p);
            return;
        }
    } else {
        uint32_t dst = ip_addr_get4(s.current_dst);
        if (ip4_addr_isbroadcast(dst, inp) || ip4_addr_ismulticast(dst)) {
            pbuf_free(p);
            return;
        }
        if (verify && inet_chksum_pseudo(p, s.current_src, s.current_dst, IP_PROTO_TCP, p->tot_len) != 0) {
            engine_count(g_engine_counts.bad_checksum);
            pbuf_free(p);
            return;
        }
    }
    // A data offset below the fixed header, or beyond the first piece, is
    // refused before any option byte is read.
    uint8_t hdrlen = static_cast<uint8_t>(TCPH_HDRLEN(h) * 4);
    if (hdrlen < TCP_HLEN || pbuf_header(p, static_cast<int16_t>(-hdrlen))) {
        pbuf_free(p);
        return;
    }
    h->src = tcpip_ntohs(h->src);
    h->dest = tcpip_ntohs(h->dest);
    // Converted in place; s.seqno and s.ackno keep copies for the rest of the input path.
    s.seqno = h->seqno = tcpip_ntohl(h->seqno);
    s.ackno = h->ackno = tcpip_ntohl(h->ackno);
    h->wnd = tcpip_ntohs(h->wnd);
    s.tcphdr = h;
    s.flags = TCPH_FLAGS(h);
    // The header is already stripped, so this is the payload plus one for SYN or FIN; a segment
    // with both flags still adds only one. Example: 100 bytes with a FIN gives 101.
    s.tcplen = static_cast<uint16_t>(p->tot_len + ((s.flags & (TCP_FIN | TCP_SYN)) ? 1 : 0));

    tcp_pcb *prev = nullptr;
    tcp_pcb *pcb = s.tcp_active_pcbs;
    for (; pcb; prev = pcb, pcb = pcb->next) {
        TCPIP_CHECK("tcp_input", "tcp_input: active pcb->state != CLOSED",
                    pcb->state != CLOSED && pcb->state != TIME_WAIT && pcb->state != LISTEN);
        if (addr_matches(pcb, s, h)) {
            if (prev) {
                // Busy flows match first next time.
                TCPIP_CHECK("tcp_input", "tcp_input: pcb->next != pcb (before cache)", pcb->next != pcb);
                prev->next = pcb->next;
                pcb->next = s.tcp_active_pcbs;
                s.tcp_active_pcbs = pcb;
            }
            break;
        }
    }
    if (!pcb) {
        // A TIME_WAIT match is handled entirely by tcp_timewait_input; the pbuf is freed and
        // nothing else runs.
        for (tcp_pcb *tw = s.tcp_tw_pcbs; tw; tw = tw->next) {
            if (addr_matches(tw, s, h)) {
                tcp_timewait_input(tw);
                pbuf_free(p);
                return;
            }
        }
        tcp_pcb *lprev = nullptr;
        tcp_pcb *lpcb = select_listener(s, inp, &lprev);
        if (lpcb) {
            // The chosen listener also moves to the front of its list.
            if (lprev) {
                lprev->next = lpcb->next;
                lpcb->next = s.tcp_listen_pcbs;
                s.tcp_listen_pcbs = lpcb;
            }
            tcp_listen_input(lpcb);
            pbuf_free(p);
            return;
        }
        // A stray RST is never answered with another RST.
        if (!(s.flags & TCP_RST)) {
            engine_count(g_engine_counts.unknown_reset);
            send_rst_for_segment(s);
        }
        pbuf_free(p);
        return;
    }

    // inseg, recv_data and recv_flags are per-segment context and are reset before each segment is
    // processed.
    s.inseg.next = nullptr;
    s.inseg.len = p->tot_len;
    s.inseg.p = p;
    s.inseg.tcphdr = h;
    s.inseg.flags = 0;
    s.recv_data = nullptr;
    s.recv_flags = 0;
    if (s.flags & TCP_PSH)
        p->flags |= PBUF_FLAG_PUSHED;

    // Refused data is offered again first. If it is still refused and this segment takes sequence
    // space, the segment is dropped unprocessed, with no ACK. A pure ACK (tcplen 0) is still
    // processed.
    if (pcb->refused_data) {
        if (tcp_reoffer_refused(pcb) == E_ABORTED || (pcb->refused_data && s.tcplen > 0)) {
            // Still refused: the peer retransmits when the window reopens.
            goto done;
        }
    }
    s.tcp_input_pcb = pcb;
    if (tcp_process(pcb) != E_ABORTED) {
        // err runs before the pcb is removed and freed; p itself is freed at done.
        if (s.recv_flags & RECV_RESET) {
            if (pcb->err)
                pcb->err(pcb->cb_arg, E_RESET);
            tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
            tcp_pcb_free(pcb);
        } else if (s.recv_flags & RECV_CLOSED) {
            // An application that has already closed its receive side does not get E_CLOSED.
            if (!(pcb->flags & TF_RXCLOSED) && pcb->err)
                pcb->err(pcb->cb_arg, E_CLOSED);
            tcp_pcb_remove(&s.tcp_active_pcbs, pcb);
            tcp_pcb_free(pcb);
        } else {
            // sent runs before recv, and either may abort the pcb, which ends processing at once.
            if (pcb->acked_bytes > 0 && pcb->sent) {
                if (pcb->sent(pcb->cb_arg, pcb, pcb->acked_bytes) == E_ABORTED)
                    goto done;
            }
            if (s.recv_data) {
                pbuf *data = s.recv_data;
                s.recv_data = nullptr;
                // Data arriving after the receive side has been closed is freed, and the
                // connection is aborted.
                if (pcb->flags & TF_RXCLOSED) {
                    // The application will not read any more: tell the peer.
                    pbuf_free(data);
                    tcp_abort(pcb);
                    goto done;
                }
                if (s.flags & TCP_PSH)
                    data->flags |= PBUF_FLAG_PUSHED;
                err_t err =
                    pcb->recv ? pcb->recv(pcb->cb_arg, pcb, data, E_OK) : tcp_default_recv(nullptr, pcb, data, E_OK);
                if (err == E_ABORTED)
                    goto done;
                // Any result other than E_OK or E_ABORTED keeps the data on the pcb, to be offered
                // again on the next input.
                if (err != E_OK)
                    pcb->refused_data = data;
            }
            // A FIN behind refused data is marked on that data, so it is delivered after the data.
            // Otherwise rcv_wnd gets back the unit the FIN took (unless it is already TCP_WND),
            // and recv is called with a null pbuf to signal the end of the stream.
            if (s.recv_flags & RECV_GOT_FIN) {
                if (pcb->refused_data) {
                    pcb->refused_data->flags |= PBUF_FLAG_FIN_PENDING;
                } else {
                    if (pcb->rcv_wnd != TCP_WND)
                        pcb->rcv_wnd++;
                    if (pcb->recv && pcb->recv(pcb->cb_arg, pcb, nullptr, E_OK) == E_ABORTED)
                        goto done;
                }
            }
            s.tcp_input_pcb = nullptr;
            // Sends any ACK that processing flagged, together with queued data.
            tcp_output(pcb);
        }
    }
// Frees data that was never delivered because the pcb went away, and a segment payload that was
// not handed over.
done:
    s.tcp_input_pcb = nullptr;
    if (s.recv_data) {
        pbuf_free(s.recv_data);
        s.recv_data = nullptr;
    }
    if (s.inseg.p) {
        pbuf_free(s.inseg.p);
        s.inseg.p = nullptr;
    }
}
