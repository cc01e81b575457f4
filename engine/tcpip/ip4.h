// IPv4 input and output.
//
// ip_input takes ownership of its pbuf on every path. On an interface with
// NETIF_ANY_DEST_TCP, TCP is taken whatever the destination address, which is
// how the stack terminates connections to any address. No forwarding, no UDP.
#pragma once
#include <cstdint>

#include "engine/tcpip/inet_chksum.h"
#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/pbuf.h"

constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint16_t IP_HLEN = 20;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_OFFMASK = 0x1fff;

struct ip_hdr {
    uint8_t v_hl;
    uint8_t tos;
    uint16_t len;
    uint16_t id;
    uint16_t offset;
    uint8_t ttl;
    uint8_t proto;
    uint16_t chksum;
    uint32_t src;
    uint32_t dest;
};

err_t ip_input(pbuf *p, netif *inp);
err_t ip_output(pbuf *p, const ip4_addr *src, const ip4_addr *dest, uint8_t ttl, uint8_t tos, uint8_t proto);
err_t ip_output_if(pbuf *p, const ip4_addr *src, const ip4_addr *dest, uint8_t ttl, uint8_t tos, uint8_t proto,
                   netif *nif);
netif *ip_route(const ip4_addr *dest);
bool ip4_addr_isbroadcast(uint32_t addr, const netif *nif);
inline bool ip4_addr_ismulticast(uint32_t addr_net) { return (tcpip_ntohl(addr_net) & 0xf0000000u) == 0xe0000000u; }
