// ICMP for IPv4: echo replies for the interface's own address and the two
// error messages the stack sends (protocol unreachable, reassembly time
// exceeded). Input takes ownership of its pbuf (positioned at the ICMP
// message, IP header hidden).
#pragma once
#include <cstdint>

#include "engine/tcpip/netif.h"
#include "engine/tcpip/pbuf.h"

constexpr uint8_t ICMP_ER = 0;   // echo reply
constexpr uint8_t ICMP_DUR = 3;  // destination unreachable
constexpr uint8_t ICMP_ECHO = 8;
constexpr uint8_t ICMP_TE = 11;  // time exceeded
constexpr uint8_t ICMP_DUR_PROTO = 2;
constexpr uint8_t ICMP_TE_FRAG = 1;

void icmp_input(pbuf *p, netif *inp);
// p is positioned at the offending packet's IP header; p stays the caller's.
void icmp_send_response(pbuf *p, uint8_t type, uint8_t code);
