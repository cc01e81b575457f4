// Moves this test process into a network namespace of its own (once) with
// the loopback up, so nothing a test sends or configures reaches the host.
// Call it before the process starts any thread: threads created earlier
// stay in the host's namespace.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

inline bool EnterPrivateNetwork()
{
    static bool done = [] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        bool up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        close(s);
        return up;
    }();
    return done;
}
