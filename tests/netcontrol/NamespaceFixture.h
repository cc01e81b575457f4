// A small network for namespace tests: veth lkv0 (192.168.50.2/24, its
// peer up, default route via 192.168.50.1) and, on request, our TUN
// device orvex1 ("ORVEX 1", 10.198.75.60/24). Build it only inside a
// namespace the test created.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>

#include "netcontrol/TunDriver.h"
#include "platform/netlink/Netlink.h"
#include "tests/support/IpTool.h"

inline ino_t NetNamespaceInode() {
    struct stat st {};
    stat("/proc/self/ns/net", &st);
    return st.st_ino;
}

inline int LinkIndex(const std::string& name) {
    platform::Netlink nl;
    platform::LinkInfo link;
    return nl.FindLinkByName(name, &link) == 0 ? link.index : 0;
}

inline bool BuildLocalLink() {
    return Ip("link add lkv0 type veth peer name lkv1") && Ip("addr add 192.168.50.2/24 dev lkv0") &&
           Ip("link set lkv1 up") && Ip("link set lkv0 up") &&
           Ip("route add default via 192.168.50.1 dev lkv0");
}

inline bool BuildOurTun() {
    return InstallOurTun() == "orvex1" && Ip("addr add 10.198.75.60/24 dev orvex1") &&
           Ip("link set orvex1 up");
}

// Our routes in the kernel, as ip prints them.
inline std::string OurRoutes() { return IpRoutes("proto 157"); }
inline std::string OurIpv6Routes() {
    std::string out;
    Ip("-6 route show proto 157", &out);
    return out;
}

// Another program's IPv6 halves, as a second VPN lays them before our
// connect: ::/1 and 8000::/1 through a gateway, at the kernel's default
// metric unless told, "proto static" to tell them from ours.
inline bool LayOtherProgramsIpv6Halves(const std::string& gateway, int metric = 1024) {
    const std::string tail = " via " + gateway + " metric " + std::to_string(metric) + " proto static";
    return Ip("-6 route add ::/1" + tail) && Ip("-6 route add 8000::/1" + tail);
}
// Every table's: another program may keep its routes outside the main one.
inline std::string OtherProgramsIpv6Routes() {
    std::string out;
    Ip("-6 route show table all proto static", &out);
    return out;
}
