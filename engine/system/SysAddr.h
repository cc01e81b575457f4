// Converts a BAddr to the system's socket address (sockaddr_in or
// sockaddr_in6, port and address in network order as held in the record).
#pragma once

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "engine/system/BAddr.h"

static inline socklen_t BAddr_ToSys(const BAddr *addr, struct sockaddr_storage *out)
{
    memset(out, 0, sizeof(*out));
    if (addr->type == BADDR_TYPE_IPV4) {
        struct sockaddr_in *sa = (struct sockaddr_in *)out;
        sa->sin_family = AF_INET;
        sa->sin_port = addr->ipv4.port;
        sa->sin_addr.s_addr = addr->ipv4.ip;
        return sizeof(*sa);
    }
    struct sockaddr_in6 *sa = (struct sockaddr_in6 *)out;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = addr->ipv6.port;
    memcpy(&sa->sin6_addr, addr->ipv6.ip, 16);
    return sizeof(*sa);
}
