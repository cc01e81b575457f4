// Network namespaces of the tests' own, so nothing a test sends or
// configures reaches the host.
//
// UnshareNetwork moves the calling thread's process into a new namespace
// and raises its loopback; the fork-based helpers call it in their child.
// EnterPrivateNetwork does that once for the whole test process: call it
// before the process starts any thread, as threads created earlier stay in
// the host's namespace.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

inline bool UnshareNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

inline bool EnterPrivateNetwork() {
    static bool done = UnshareNetwork();
    return done;
}
