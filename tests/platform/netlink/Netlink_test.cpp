/*
 * Runs platform::Netlink against the kernel inside a network namespace of the test's own, using a
 * veth pair built with the ip tool. The test finds links by alias and name, changes their state,
 * MTU and alias, adds and dumps an address, and adds and deletes routes beside a foreign static
 * route. Each NS_CHECK runs inside the namespace callback, whose return code is checked outside
 * with EXPECT_EQ; 0 means every check passed. The index found for lkv0 is reused by every later
 * call until the link is deleted.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <sys/stat.h>

#include "platform/netlink/Netlink.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

// The result is in network byte order, as in_addr stores it; text that inet_pton rejects leaves 0.
uint32_t A(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// This reads the namespace of the process that calls it, so comparing the value before and inside
// the callback shows the callback really runs in a fresh namespace.
ino_t NetNamespaceInode() {
    struct stat st {};
    stat("/proc/self/ns/net", &st);
    return st.st_ino;
}

// A veth pair with an address and a foreign static route beside ours.
TEST(Netlink, LinksAddressesAndOnlyOurRoutesInOwnNamespace) {
    ino_t host = NetNamespaceInode();
    int rc = RunInOwnNetNamespace([host]() -> int {
        NS_CHECK(NetNamespaceInode() != host);
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1"));
        NS_CHECK(Ip("link set lkv0 alias Wired-Link"));
        platform::Netlink nl;
        NS_CHECK(nl.IsOpen());

        platform::LinkInfo link;
        NS_CHECK(nl.FindLinkByAlias("Wired-Link", &link) == 0);
        NS_CHECK(link.name == "lkv0" && link.kind == "veth");
        // Alias lookup is case sensitive: a name that differs only in case gives -ENODEV.
        NS_CHECK(nl.FindLinkByAlias("wired-link", &link) == -ENODEV);
        NS_CHECK(nl.FindLinkByName("lkv9", &link) == -ENODEV);
        NS_CHECK(nl.FindLinkByName("lkv0", &link) == 0);
        int index = link.index;

        // Down until both ends are up (no carrier while the peer is down).
        NS_CHECK(platform::IsLinkDown(link.flags));
        NS_CHECK(nl.SetLinkUp(index, true) == 0);
        // Setting lkv0 up alone still reads as down, because its peer lkv1 is down; it only reads
        // as up after the peer is raised.
        NS_CHECK(nl.GetLink(index, &link) == 0 && platform::IsLinkDown(link.flags));
        NS_CHECK(Ip("link set lkv1 up"));
        NS_CHECK(nl.GetLink(index, &link) == 0 && !platform::IsLinkDown(link.flags));
        NS_CHECK(nl.SetMtu(index, 1400) == 0);
        NS_CHECK(nl.GetLink(index, &link) == 0 && link.mtu == 1400);
        NS_CHECK(nl.SetAlias(index, "ORVEX 7") == 0);
        NS_CHECK(nl.FindLinkByAlias("ORVEX 7", &link) == 0 && link.index == index);

        NS_CHECK(nl.AddAddress(index, A("192.168.77.2"), 24) == 0);
        std::vector<platform::AddressInfo> addresses;
        NS_CHECK(nl.DumpAddresses(&addresses) == 0);
        bool found = false;
        for (const auto& a : addresses)
            found |= a.index == index && a.address == A("192.168.77.2") && a.prefix == 24 && a.permanent;
        NS_CHECK(found);

        // A foreign route and ours, same destination, gateway and metric.
        NS_CHECK(Ip("route add 10.20.0.0/16 via 192.168.77.1 metric 5 proto static"));
        platform::RouteInfo r;
        r.destination = A("10.20.0.0");
        r.prefix = 16;
        r.gateway = A("192.168.77.1");
        r.oif = index;
        r.metric = 5;
        NS_CHECK(nl.AddRoute(r) == 0);
        // Adding the same route of ours twice returns 0, and the dump below still counts only one
        // route of ours.
        NS_CHECK(nl.AddRoute(r) == 0);  // identical route of ours: accepted
        std::vector<platform::RouteInfo> routes;
        NS_CHECK(nl.DumpRoutes(&routes) == 0);
        int ours = 0, foreign = 0;
        for (const auto& x : routes) {
            if (x.destination != r.destination || x.prefix != 16) continue;
            if (x.protocol == platform::kOurRouteProtocol) ++ours;
            if (x.protocol == 4 /* static */) ++foreign;
        }
        NS_CHECK(ours == 1 && foreign == 1);

        // Deletes, with or without the metric, match only ours.
        NS_CHECK(nl.DeleteRoute(platform::RouteRequest{r, false}) == 0);
        // The first delete removed ours, so the second finds nothing and gets -ESRCH, while the
        // foreign route stays.
        NS_CHECK(nl.DeleteRoute(platform::RouteRequest{r, true}) == -ESRCH);
        NS_CHECK(IpRoutes("10.20.0.0/16").find("proto static") != std::string::npos);

        // Host bits set and an unreachable gateway are refused.
        platform::RouteInfo bad = r;
        bad.destination = A("10.20.0.1");
        NS_CHECK(nl.AddRoute(bad) != 0);
        bad = r;
        bad.gateway = A("172.31.1.1");
        NS_CHECK(nl.AddRoute(bad) != 0);

        NS_CHECK(platform::MaskToPrefix(A("255.255.255.0")) == 24);
        // A mask whose one bits are not contiguous has no prefix, so the result is -1.
        NS_CHECK(platform::MaskToPrefix(A("255.0.255.0")) == -1);
        NS_CHECK(platform::MaskToPrefix(0) == 0 && platform::PrefixToMask(32) == 0xFFFFFFFFu);

        // A vanished link is not found.
        NS_CHECK(Ip("link del lkv0"));
        // Once lkv0 is deleted, its index no longer resolves and GetLink gives -ENODEV.
        NS_CHECK(nl.GetLink(index, &link) == -ENODEV);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
