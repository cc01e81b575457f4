/*
 * Asks getaddrinfo for IPv4 stream entries of the host and copies the first IPv4 address in the
 * list; the list is freed whether or not one was found.
 */
#include "platform/network/ResolveIPv4.h"

#include <netdb.h>
#include <sys/socket.h>

namespace platform {

bool ResolveIPv4(const char* host, in_addr* out) {
    if (!host || !*host || !out) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    bool found = false;
    // Stops at the first match; entries of another family or with no address are passed over.
    for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        *out = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        found = true;
    }
    freeaddrinfo(result);
    return found;
}

}  // namespace platform
