// The whole state of one stack instance.
//
// Every stack function works on the current context, which starts as a
// process-wide default. A test or benchmark may create further contexts and
// switch between them with tcpip_ctx_use (never while a stack call is running
// on another one); tcpip_ctx_reset frees everything a context holds and brings
// it back to its start values. Engine thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/tcpip/ip4_frag.h"
#include "engine/tcpip/ip6.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/tcp.h"

struct tcpip_ctx {
    // Allocator of every stack object; tests replace it to simulate exhaustion.
    void *(*malloc_fn)(size_t);

    // Interfaces.
    netif *netif_list;
    netif *netif_default;
    uint8_t netif_num;

    // Current packet (set while one packet is dispatched).
    netif *current_netif;
    const void *current_iphdr;
    uint16_t current_iphdr_len;
    ip_addr current_src;
    ip_addr current_dst;
    uint8_t current_is_ipv6;

    uint16_t ip_id;
    ip_reassdata *reassdatagrams;
    uint16_t ip_reass_pbufcount;

    ip6_state ip6;

    // TCP lists and clocks.
    tcp_pcb *tcp_listen_pcbs;
    tcp_pcb *tcp_bound_pcbs;
    tcp_pcb *tcp_active_pcbs;
    tcp_pcb *tcp_tw_pcbs;
    uint32_t tcp_tick_count;
    uint8_t tcp_timer_pass;
    uint32_t iss;
    uint8_t active_pcbs_changed;
    tcp_pcb *tcp_input_pcb;

    // Segment being processed by tcp_input.
    tcp_seg inseg;
    tcp_hdr *tcphdr;
    uint32_t seqno, ackno;
    uint8_t flags;
    uint16_t tcplen;
    uint8_t recv_flags;
    pbuf *recv_data;
};

// Stack initialisation, once before the first netif_add: interface numbers
// start again from 0. (Reassembly and neighbour-discovery ageing are never
// dispatched in this system, so no timeout list is kept.)
void tcpip_stack_init();

tcpip_ctx *tcpip_ctx_create();
void tcpip_ctx_destroy(tcpip_ctx *ctx);
void tcpip_ctx_reset(tcpip_ctx *ctx);
// Makes ctx current and returns the previous one.
tcpip_ctx *tcpip_ctx_use(tcpip_ctx *ctx);

extern tcpip_ctx *tcpip_current;
inline tcpip_ctx &tcpip_state() { return *tcpip_current; }

inline void *tcpip_malloc(size_t n) { return tcpip_current->malloc_fn(n); }
inline void tcpip_free(void *p) { std::free(p); }
