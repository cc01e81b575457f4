// How the kernel answers traffic from this host to an IPv6 address, asked
// the way traffic asks it: a UDP socket's connect(), which sends nothing.
// Like a real connection without a bound source, it picks the source
// address and looks the route up again with it, so source rules and every
// table count, not the destination alone. Sockets bound to a device and
// rules by uid or mark are outside what it sees.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

// 0 when the kernel routes traffic to destination (a source address
// taken); else the negative errno of its refusal: -ENETUNREACH or
// -EHOSTUNREACH (an unreachable route or rule, or no route), -EACCES (a
// prohibit one), -EINVAL (a blackhole one), -EADDRNOTAVAIL (no address to
// send from), -EAFNOSUPPORT (no IPv6 in the kernel), or another failure.
int ProbeIpv6Route(const std::array<uint8_t, 16>& destination);

}  // namespace platform
