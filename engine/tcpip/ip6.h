// IPv6 layer, neighbour discovery and ICMPv6 (kept lean: the engine's
// interface is point-to-point and IPv6 runs only when it has an address).
//
// ip6_input takes ownership of its pbuf. The caches below are what routing,
// source selection and path MTU consult; nothing ages them in this system.
#pragma once
#include <cstdint>

#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/pbuf.h"

constexpr int ND6_NUM_NEIGHBORS = 10;
constexpr int ND6_NUM_DESTINATIONS = 10;
constexpr int ND6_NUM_PREFIXES = 5;
constexpr int ND6_NUM_ROUTERS = 3;
constexpr uint16_t IP6_REASS_MAX_PBUFS = 10;
constexpr uint16_t IP6_MIN_MTU = 1280;

enum nd6_state : uint8_t {
    ND6_NO_ENTRY = 0,
    ND6_INCOMPLETE = 1,
    ND6_REACHABLE = 2,
    ND6_STALE = 3,
    ND6_DELAY = 4,
    ND6_PROBE = 5,
};

struct nd6_neighbor_entry {
    ip_addr next_hop;
    netif *nif;
    uint8_t lladdr[6];
    pbuf *queued;
    uint8_t state;
    uint32_t counter;
    uint8_t isrouter;
};

struct nd6_destination_entry {
    ip_addr destination;
    ip_addr next_hop;
    uint16_t pmtu;
    uint32_t age;
    uint8_t used;
};

struct nd6_prefix_entry {
    ip_addr prefix;
    netif *nif;
    uint32_t invalidation_timer;
};

struct nd6_router_entry {
    int neighbor;  // index into the neighbour cache, -1 none
    uint32_t invalidation_timer;
    uint8_t flags;
};

struct ip6_reassdata {
    ip6_reassdata *next;
    pbuf *p;
    uint8_t iphdr[40];
    uint32_t identification;
    uint16_t datagram_len;
    uint8_t nexth;
    uint8_t timer;
    uint8_t flags;
};

struct ip6_state {
    nd6_neighbor_entry neighbors[ND6_NUM_NEIGHBORS];
    nd6_destination_entry destinations[ND6_NUM_DESTINATIONS];
    nd6_prefix_entry prefixes[ND6_NUM_PREFIXES];
    nd6_router_entry routers[ND6_NUM_ROUTERS];
    uint32_t reachable_time;
    uint32_t retrans_timer;
    ip6_reassdata *reassdatagrams;
    uint16_t reass_pbufcount;
};

err_t ip6_input(pbuf *p, netif *inp);
err_t ip6_output(pbuf *p, const ip_addr *src, const ip_addr *dest, uint8_t hl, uint8_t tc, uint8_t nexth);
err_t ip6_output_if(pbuf *p, const ip_addr *src, const ip_addr *dest, uint8_t hl, uint8_t tc, uint8_t nexth,
                    netif *nif);
netif *ip6_route(const ip_addr *src, const ip_addr *dest);
const ip_addr *ip6_select_source_address(netif *nif, const ip_addr *dest);
void icmp6_send_response(pbuf *p, uint8_t code, uint32_t data, uint8_t type);
// TCP saw forward progress towards this peer.
void nd6_reachability_hint(const ip_addr *addr);
// Path MTU for a destination: destination cache, else the routing
// interface's mtu, else the IPv6 minimum.
uint16_t nd6_get_destination_mtu(const ip_addr *dest, netif *nif);
void ip6_state_clear();
