// IPv4 reassembly of incoming fragments and fragmentation of outgoing
// packets for interfaces that have an MTU.
//
// Held fragments count against a limit of 10 pbufs for all datagrams; a
// fragment that does not fit evicts the oldest other datagrams. Nothing ages
// datagrams in this system, so eviction is the only way out besides
// completion.
#pragma once
#include <cstdint>

#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/pbuf.h"

constexpr uint16_t IP_REASS_MAX_PBUFS = 10;
constexpr uint8_t IP_REASS_MAXAGE = 3;
constexpr uint8_t IP_REASS_FLAG_LASTFRAG = 0x01;

struct ip_reassdata {
    ip_reassdata *next;
    pbuf *p;            // first held fragment
    uint8_t iphdr[20];  // header of the offset-0 fragment once seen, else of the first received
    uint16_t datagram_len;
    uint8_t flags;
    uint8_t timer;
};

// Takes ownership of p (positioned at its IP header). Returns the complete
// datagram (header in its first piece, total length rewritten) or null.
pbuf *ip_reass(pbuf *p);
// The 1000 ms ageing step (nothing in the system calls it).
void ip_reass_tmr();
// Frees every incomplete datagram without ICMP (context reset).
void ip_reass_clear();
err_t ip_frag(pbuf *p, netif *nif, const ip4_addr *dest);
