// Address records: BAddr (address with port) and BIPAddr (address without
// port). Plain values, no state; every function may run on any thread.
// Addresses and ports are kept in network byte order; bytes not used by the
// active variant are zero, so records compare and hash by their bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BADDR_TYPE_NONE 0
#define BADDR_TYPE_IPV4 1
#define BADDR_TYPE_IPV6 2

// Longest text BAddr_Print / BIPAddr_Print write, terminator included.
#define BADDR_MAX_PRINT_LEN 64

struct BIPAddr {
    int type;  // BADDR_TYPE_IPV4 or BADDR_TYPE_IPV6
    union {
        uint32_t ipv4;  // network order
        uint8_t ipv6[16];
    };
};

struct BAddr {
    int type;  // BADDR_TYPE_NONE, _IPV4 or _IPV6
    union {
        struct {
            uint32_t ip;    // network order
            uint16_t port;  // network order
        } ipv4;
        struct {
            uint8_t ip[16];
            uint16_t port;  // network order
        } ipv6;
    };
};

void BAddr_InitNone(BAddr *addr);
void BAddr_InitIPv4(BAddr *addr, uint32_t ip, uint16_t port);
void BAddr_InitIPv6(BAddr *addr, const uint8_t ip[16], uint16_t port);

// Port in network order; 0 for a record of type none.
uint16_t BAddr_GetPort(const BAddr *addr);

// Parses "host:port" (IPv4) or "[host]:port" (IPv6); the host goes through
// the system resolver restricted to that family. Returns 1 parsed, 0 failed.
int BAddr_Parse2(const char *text, BAddr *out);

// Parses "host" (IPv4) or "[host]" (IPv6). Returns 1 resolved, 0 failed.
int BIPAddr_Resolve(const char *text, BIPAddr *out);

// Writes at most BADDR_MAX_PRINT_LEN bytes including the terminator.
void BAddr_Print(const BAddr *addr, char *out);
void BIPAddr_Print(const BIPAddr *addr, char *out);

// -1, 0 or 1: by type, then address (unsigned big-endian), then port.
int BAddr_CompareOrder(const BAddr *a, const BAddr *b);
int BAddr_Equal(const BAddr *a, const BAddr *b);
