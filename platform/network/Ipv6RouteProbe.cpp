#include "platform/network/Ipv6RouteProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// A connect's refusals that a program meets at once, as it meets our
// unreachable routes (or no route, no IPv6 address to send from, no IPv6
// in the kernel at all).
bool IsRefusedAtOnce(int rc) {
    return rc == -EHOSTUNREACH || rc == -ENETUNREACH || rc == -EADDRNOTAVAIL || rc == -EAFNOSUPPORT ||
           rc == -EOPNOTSUPP;
}

// What a prohibit (EACCES) or blackhole (EINVAL) route or rule answers.
bool IsRefusedOtherwise(int rc) { return rc == -EACCES || rc == -EINVAL; }

// One address asked about in each half. 2001:db8::1 lies in 2000::/3,
// today's whole global unicast space, so a route over that space or wider
// (what another VPN lays: its own halves, 2000::/3, a rule to a table of
// its own) is seen; a documentation address is no machine's own network,
// so a route to the machine's networks is not taken for one. 8000::1 is
// unassigned: only a route over most of the upper half takes it, not the
// link-local and unique local networks the refusal leaves to the machine.
constexpr std::array<uint8_t, 16> kProbes[] = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
    {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
};

}  // namespace

int ProbeIpv6Route(const std::array<uint8_t, 16>& destination) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -errno;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);  // discard: nothing is sent anyway
    std::memcpy(&to.sin6_addr, destination.data(), destination.size());
    // A datagram connect only chooses the route and source: it never waits.
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 ? 0 : -errno;
    close(fd);
    return rc;
}

Ipv6HalvesAnswer ProbeIpv6Halves(const Ipv6RouteAsk& ask) {
    Ipv6HalvesAnswer told = Ipv6HalvesAnswer::kRefused;
    for (const auto& probe : kProbes) {
        const int rc = ask(probe);
        if (IsRefusedOtherwise(rc))
            told = Ipv6HalvesAnswer::kRefusedElsewhere;
        else if (!IsRefusedAtOnce(rc))
            return Ipv6HalvesAnswer::kRouted;
    }
    return told;
}

}  // namespace platform
