/* What the preloaded stand-ins for the kernel's rtnetlink answers share
 * (tests/route6_delete_refused, tests/netlink_lost): whether a descriptor is
 * a NETLINK_ROUTE socket, and the C library's own sendto they pass requests
 * on to. C, for the libraries preloaded into a program; its includer
 * defines _GNU_SOURCE first (RTLD_NEXT). */
#pragma once

#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

typedef ssize_t (*SendTo)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

static inline int IsRouteSocket(int fd) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    int protocol = -1;
    socklen_t size = sizeof protocol;
    return getsockname(fd, (struct sockaddr*)&address, &length) == 0 && address.ss_family == AF_NETLINK &&
           getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_ROUTE;
}

static inline SendTo RealSendTo(void) {
    static SendTo real;
    if (!real) real = (SendTo)dlsym(RTLD_NEXT, "sendto");
    return real;
}
