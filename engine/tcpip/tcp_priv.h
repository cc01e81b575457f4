// Internals shared by the TCP modules (control blocks, input, output).
#pragma once
#include <cstdint>

#include "engine/tcpip/tcp.h"

// Length in bytes of a TCP header that carries no options.
constexpr uint8_t TCP_HLEN = 20;

// Receive result flags of the segment being processed.
constexpr uint8_t RECV_RESET = 0x08;
// Each result is its own bit, so several can be ORed into one flags byte for the same segment.
constexpr uint8_t RECV_CLOSED = 0x10;
constexpr uint8_t RECV_GOT_FIN = 0x20;

// Only declared here; the bodies are at the end of the file, after inet_chksum.h supplies the
// byte-order helpers they need.
inline uint8_t TCPH_HDRLEN(const tcp_hdr *h);
inline uint8_t TCPH_FLAGS(const tcp_hdr *h);

void tcp_reg(tcp_pcb **list, tcp_pcb *pcb);
void tcp_rmv(tcp_pcb **list, tcp_pcb *pcb);
void tcp_pcb_remove(tcp_pcb **list, tcp_pcb *pcb);
void tcp_pcb_purge(tcp_pcb *pcb);
void tcp_pcb_free(tcp_pcb *pcb);
void tcp_segs_free(tcp_seg *seg);
void tcp_seg_free(tcp_seg *seg);
tcp_seg *tcp_seg_copy(const tcp_seg *seg);
uint32_t tcp_update_rcv_ann_wnd(tcp_pcb *pcb);
err_t tcp_reoffer_refused(tcp_pcb *pcb);

err_t tcp_send_empty_ack(tcp_pcb *pcb);
void tcp_rst_impl(uint32_t seqno, uint32_t ackno, const ip_addr *local, const ip_addr *remote, uint16_t lport,
                  uint16_t rport, uint8_t is_ipv6);
err_t tcp_enqueue_flags(tcp_pcb *pcb, uint8_t flags);
err_t tcp_send_fin(tcp_pcb *pcb);
void tcp_rexmit_rto(tcp_pcb *pcb);
void tcp_rexmit(tcp_pcb *pcb);
void tcp_rexmit_fast(tcp_pcb *pcb);
void tcp_keepalive(tcp_pcb *pcb);
void tcp_zero_window_probe(tcp_pcb *pcb);
uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr *local, const ip_addr *remote, uint8_t is_ipv6);

// This only marks the pcb; nothing is sent by this call.
inline void tcp_ack_now(tcp_pcb *pcb) { pcb->flags |= TF_IMMEDIATE_ACK; }
inline uint16_t TCP_TCPLEN(const tcp_seg *seg);

// ---- inline definitions ----
#include "engine/tcpip/inet_chksum.h"
// The field is converted to host order first. The top four bits are the header length in 32-bit
// words and the low six bits are the flags, so host value 0x5012 gives length 5 (20 bytes) and
// flags 0x12.
inline uint8_t TCPH_HDRLEN(const tcp_hdr *h) { return static_cast<uint8_t>(tcpip_ntohs(h->hdrlen_flags) >> 12); }
inline uint8_t TCPH_FLAGS(const tcp_hdr *h) { return static_cast<uint8_t>(tcpip_ntohs(h->hdrlen_flags) & 0x3f); }
// The flag is converted to network order, so the stored field is changed in place without a round
// trip through host order.
inline void TCPH_SET_FLAG(tcp_hdr *h, uint8_t f) { h->hdrlen_flags |= tcpip_htons(f); }
inline void TCPH_UNSET_FLAG(tcp_hdr *h, uint8_t f) { h->hdrlen_flags &= static_cast<uint16_t>(~tcpip_htons(f)); }
inline void TCPH_HDRLEN_FLAGS_SET(tcp_hdr *h, uint8_t len, uint8_t flags)
{
    // len is counted in 32-bit words, not bytes; len 5 with flags 0x02 stores 0x5002 in network
    // order.
    h->hdrlen_flags = tcpip_htons(static_cast<uint16_t>((len << 12) | flags));
}
inline uint16_t TCP_TCPLEN(const tcp_seg *seg)
{
    // SYN and FIN each take one sequence number, so 100 data bytes with FIN count as 101. A
    // segment with both flags still adds only 1.
    return static_cast<uint16_t>(seg->len + ((TCPH_FLAGS(seg->tcphdr) & (TCP_FIN | TCP_SYN)) ? 1 : 0));
}
// Sequence number of a segment on unsent/unacked (headers kept in network order).
inline uint32_t seg_seqno_out(const tcp_seg *seg) { return tcpip_ntohl(seg->tcphdr->seqno); }
