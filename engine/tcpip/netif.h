// The stack's network interface record.
//
// Packets enter through `input` and leave through `output` (IPv4) or
// `output_ip6`; the output functions get the finished packet and must not
// free it. Interfaces live on the current context's list (new ones at the
// head) with one default interface. The caller owns the netif storage and
// must keep it alive until netif_remove.
#pragma once
#include <cstdint>

#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/pbuf.h"
#include "engine/tcpip/tcpip_err.h"

struct netif;
typedef err_t (*netif_input_fn)(pbuf *p, netif *inp);
typedef err_t (*netif_output_fn)(netif *nif, pbuf *p, const ip4_addr *ipaddr);
typedef err_t (*netif_linkoutput_fn)(netif *nif, pbuf *p);
typedef err_t (*netif_output_ip6_fn)(netif *nif, pbuf *p, const ip_addr *ipaddr);
typedef err_t (*netif_init_fn)(netif *nif);

constexpr uint16_t NETIF_UP = 0x01;
constexpr uint16_t NETIF_BROADCAST = 0x02;
constexpr uint16_t NETIF_LINK_UP = 0x10;
constexpr uint16_t NETIF_ANY_DEST_TCP = 0x100;

constexpr int NETIF_IP6_ADDRS = 3;
constexpr uint8_t IP6_ADDR_TENTATIVE = 0x08;
constexpr uint8_t IP6_ADDR_VALID = 0x10;
constexpr uint8_t IP6_ADDR_PREFERRED = 0x30;

struct netif {
    netif *next;
    ip4_addr ipaddr;
    ip4_addr netmask;
    ip4_addr gw;
    ip_addr ip6_addr[NETIF_IP6_ADDRS];
    uint8_t ip6_addr_state[NETIF_IP6_ADDRS];
    netif_input_fn input;
    netif_output_fn output;
    netif_linkoutput_fn linkoutput;
    netif_output_ip6_fn output_ip6;
    void *state;
    uint8_t rs_count;
    uint16_t mtu;
    uint8_t hwaddr_len;
    uint8_t hwaddr[6];
    uint16_t flags;
    char name[2];
    uint8_t num;
};

netif *netif_add(netif *nif, const ip4_addr *ipaddr, const ip4_addr *netmask, const ip4_addr *gw, netif_init_fn init,
                 netif_input_fn input);
void netif_set_addr(netif *nif, const ip4_addr *ipaddr);
void netif_remove(netif *nif);
// What the engine does inline to bring its interface up.
void netif_set_up(netif *nif);
void netif_set_default(netif *nif);

inline bool netif_is_up(const netif *nif) { return (nif->flags & NETIF_UP) != 0; }
inline bool ip6_addr_isvalid(uint8_t state) { return (state & IP6_ADDR_VALID) != 0; }
