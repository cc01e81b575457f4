/* Preloaded into a program (LD_PRELOAD=.../netlink-lost.so), it loses every
 * request for the kernel's links (RTM_GETLINK) that the program sends on a
 * NETLINK_ROUTE socket once the file $LK_NETLINK_LOSE_FROM names exists: the
 * send says it went, and no answer ever comes, as when the kernel's answer
 * is lost. Every other request, every other socket, and every request
 * before the file is there pass as they are. The name is read as the
 * library loads: the program keeps no such variable once it runs. */
#define _GNU_SOURCE
#include "tests/support/RouteSocketSend.h"

#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char g_from[4096];

__attribute__((constructor)) static void ReadTrigger(void) {
    const char* from = getenv("LK_NETLINK_LOSE_FROM");
    if (from != NULL && strlen(from) < sizeof g_from) strcpy(g_from, from);
}

static int Losing(void) { return g_from[0] != '\0' && access(g_from, F_OK) == 0; }

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t toLength) {
    SendTo real = RealSendTo();
    const struct nlmsghdr* h = data;
    if (size >= sizeof *h && h->nlmsg_type == RTM_GETLINK && IsRouteSocket(fd) && Losing())
        return (ssize_t)size;
    return real(fd, data, size, flags, to, toLength);
}
