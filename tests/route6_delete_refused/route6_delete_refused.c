/* Preloaded into a program (LD_PRELOAD=.../route6-delete-refused.so), it
 * makes the kernel refuse every delete of an unreachable IPv6 route over
 * half the address space (::/1, 8000::/1) that the program sends on a
 * NETLINK_ROUTE socket: such a request leaves as an exclusive create of the
 * same route, which the kernel refuses (EEXIST) while the route is there,
 * so nothing changes and the answer is a refusal. Every other request, and
 * every other socket, passes as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef ssize_t (*SendTo)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);

static int IsRouteSocket(int fd) {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    int protocol = -1;
    socklen_t size = sizeof protocol;
    return getsockname(fd, (struct sockaddr*)&address, &length) == 0 && address.ss_family == AF_NETLINK &&
           getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_ROUTE;
}

/* Turns each delete of a half in the datagram into its refused create;
 * how many it turned. */
static int TurnHalfDeletes(char* bytes, size_t size) {
    int turned = 0;
    int left = (int)size;
    for (struct nlmsghdr* h = (struct nlmsghdr*)bytes; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_DELROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) continue;
        struct rtmsg* route = (struct rtmsg*)NLMSG_DATA(h);
        if (route->rtm_family != AF_INET6 || route->rtm_dst_len != 1) continue;
        h->nlmsg_type = RTM_NEWROUTE;
        h->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
        route->rtm_type = RTN_UNREACHABLE;
        route->rtm_scope = RT_SCOPE_UNIVERSE;
        ++turned;
    }
    return turned;
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t toLength) {
    static SendTo real;
    if (!real) real = (SendTo)dlsym(RTLD_NEXT, "sendto");
    if (size == 0 || !IsRouteSocket(fd)) return real(fd, data, size, flags, to, toLength);
    char* copy = malloc(size);
    if (!copy) return real(fd, data, size, flags, to, toLength);
    memcpy(copy, data, size);
    ssize_t sent = TurnHalfDeletes(copy, size) ? real(fd, copy, size, flags, to, toLength)
                                               : real(fd, data, size, flags, to, toLength);
    free(copy);
    return sent;
}
