// Addresses of the stack. An ip_addr holds 16 bytes so that IPv4 and IPv6
// share one record; an IPv4 address uses the first 4 (network order).
#pragma once
#include <cstdint>
#include <cstring>

struct ip_addr {
    uint8_t addr[16];
};

// IPv4 address as it lies on the wire (network order).
struct ip4_addr {
    uint32_t addr;
};

inline uint32_t ip_addr_get4(const ip_addr &a)
{
    uint32_t v;
    std::memcpy(&v, a.addr, 4);
    return v;
}
inline void ip_addr_set4(ip_addr &a, uint32_t v)
{
    std::memset(a.addr, 0, 16);
    std::memcpy(a.addr, &v, 4);
}
inline bool ip_addr_eq(const ip_addr &a, const ip_addr &b, bool v6)
{
    return std::memcmp(a.addr, b.addr, v6 ? 16 : 4) == 0;
}
inline bool ip_addr_is_zero(const ip_addr &a, bool v6)
{
    static const uint8_t zero[16] = {};
    return std::memcmp(a.addr, zero, v6 ? 16 : 4) == 0;
}
