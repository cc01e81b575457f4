/* Preloaded into a program (LD_PRELOAD=.../route6-delete-refused.so), it
 * makes the kernel refuse every delete of an unreachable IPv6 route over
 * half the address space (::/1, 8000::/1) that the program sends on a
 * NETLINK_ROUTE socket: such a request leaves as an exclusive create of the
 * same route, which the kernel refuses (EEXIST) while the route is there,
 * so nothing changes and the answer is a refusal. With
 * ROUTE6_DELETES_REFUSED=N in its environment only the first N deletes of
 * each half are refused, and later ones pass. Every other request, and
 * every other socket, passes as it is. */
#define _GNU_SOURCE
#include "tests/support/RouteSocketSend.h"

#include <linux/rtnetlink.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* The half a route request names: 0 for ::/1, 1 for 8000::/1 (by the
 * first byte of its destination). */
static int HalfOf(struct nlmsghdr* h) {
    struct rtmsg* route = (struct rtmsg*)NLMSG_DATA(h);
    int left = (int)RTM_PAYLOAD(h);
    for (struct rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left))
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 1)
            return (*(unsigned char*)RTA_DATA(a) & 0x80) ? 1 : 0;
    return 0;
}

/* How many deletes of each half are refused; -1: every one. Read as the
 * library loads: the program may take another environment before its first
 * delete. */
static long g_limit = -1;

__attribute__((constructor)) static void ReadLimit(void) {
    const char* limit = getenv("ROUTE6_DELETES_REFUSED");
    if (limit) g_limit = atol(limit);
}

/* Whether this delete of a half is to be refused. */
static int Refuses(int half) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static long refused[2];
    if (g_limit < 0) return 1;
    pthread_mutex_lock(&lock);
    int refuses = refused[half] < g_limit;
    if (refuses) ++refused[half];
    pthread_mutex_unlock(&lock);
    return refuses;
}

/* Turns each delete of a half in the datagram that is to be refused into
 * its refused create; how many it turned. */
static int TurnHalfDeletes(char* bytes, size_t size) {
    int turned = 0;
    int left = (int)size;
    for (struct nlmsghdr* h = (struct nlmsghdr*)bytes; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_DELROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) continue;
        struct rtmsg* route = (struct rtmsg*)NLMSG_DATA(h);
        if (route->rtm_family != AF_INET6 || route->rtm_dst_len != 1 || !Refuses(HalfOf(h))) continue;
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
    SendTo real = RealSendTo();
    if (size == 0 || !IsRouteSocket(fd)) return real(fd, data, size, flags, to, toLength);
    char* copy = malloc(size);
    if (!copy) return real(fd, data, size, flags, to, toLength);
    memcpy(copy, data, size);
    ssize_t sent = TurnHalfDeletes(copy, size) ? real(fd, copy, size, flags, to, toLength)
                                               : real(fd, data, size, flags, to, toLength);
    free(copy);
    return sent;
}
