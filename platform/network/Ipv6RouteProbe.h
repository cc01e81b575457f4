// How the kernel answers traffic from this host to an IPv6 address, asked
// the way traffic asks it: a UDP socket's connect(), which sends nothing.
// Like a real connection without a bound source, it picks the source
// address and looks the route up again with it, so source rules and every
// table count, not the destination alone. Sockets bound to a device and
// rules by uid or mark are outside what it sees.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace platform {

// 0 when the kernel routes traffic to destination (a source address
// taken); else the negative errno of its refusal: -ENETUNREACH or
// -EHOSTUNREACH (an unreachable route or rule, or no route), -EACCES (a
// prohibit one), -EINVAL (a blackhole one), -EADDRNOTAVAIL (no address to
// send from), -EAFNOSUPPORT (no IPv6 in the kernel), or another failure.
int ProbeIpv6Route(const std::array<uint8_t, 16>& destination);

// What one address in each of our two unreachable halves (::/1, 8000::/1)
// is answered, asked through `ask` (ProbeIpv6Route, or a stand-in's): the
// connect and the watch while connected ask the same.
enum class Ipv6HalvesAnswer {
    kRefused,           // both refused at once: by the halves, no route, no address to send from
    kRefusedElsewhere,  // refused, one by a prohibit or blackhole route or rule
    kRouted,            // one is sent on (or answered with something that says nothing)
};
using Ipv6RouteAsk = std::function<int(const std::array<uint8_t, 16>&)>;
// Stops at the first address sent on.
Ipv6HalvesAnswer ProbeIpv6Halves(const Ipv6RouteAsk& ask);

}  // namespace platform
