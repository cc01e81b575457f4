#include "platform/network/Ipv6RouteProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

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

}  // namespace platform
