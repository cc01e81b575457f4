// Where IPv6 still leaves beside our unreachable halves, read from the
// kernel's routes and rules in a namespace of the test's own, each row's
// reading held against the kernel's own answer for one address; and the
// watch that says such networks as they come and go.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "platform/network/Ipv6RoutedOut.h"
#include "platform/network/Ipv6RoutedOutWatch.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/ToldLines.h"

namespace {

platform::Route6Info Half(uint8_t first) {
    platform::Route6Info r;
    r.destination[0] = first;
    r.prefix = 1;
    return r;
}

// A link with an address and a default route, our halves, and a device
// standing for our TUN (lkt0); its index in *tun.
bool BuildHalves(platform::Netlink& nl, int* tun) {
    platform::LinkInfo link;
    if (!(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") && Ip("link set lkv0 up") &&
          Ip("addr add fd00:77::2/64 dev lkv0 nodad") && Ip("-6 route add default via fd00:77::1") &&
          Ip("link add lkt0 type veth peer name lkt1") && Ip("link set lkt1 up") && Ip("link set lkt0 up") &&
          nl.AddUnreachableRoute6(Half(0x00)) == 0 && nl.AddUnreachableRoute6(Half(0x80)) == 0 &&
          nl.FindLinkByName("lkt0", &link) == 0))
        return false;
    *tun = link.index;
    return true;
}

std::string Joined(const std::vector<platform::Ipv6Net>& networks) {
    std::string text;
    for (const platform::Ipv6Net& n : networks) text += (text.empty() ? "" : " ") + platform::Ipv6NetText(n);
    return text;
}

bool Routed(const char* address) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, address, a.data());
    return platform::ProbeIpv6Route(a) == 0;
}

// Every row names what leaves, or may leave: the kernel routes the row's
// address out, or (a rule by mark or source) routes some program's
// traffic there. What it leaves out is refused, or one of the machine's own
// networks, or the tunnel's.
TEST(Ipv6RoutedOut, NamesWhereRoutesOfEveryTableARuleReachesLeadPastTheHalves) {
    struct Row {
        const char* name;
        std::vector<std::string> theirs;  // ip arguments
        const char* named;                // the networks, in order
        const char* address;              // one the kernel is asked about, without a mark
        bool routed;
    };
    const std::string via = " via fd00:77::1 proto static";
    const Row rows[] = {
        {"the default route and own networks only", {}, "", "2001:db8:5::1", false},
        {"a narrower route", {"-6 route add 2a00::/12" + via}, "2a00::/12", "2a00::1", true},
        {"nested and refusing routes",
         {"-6 route add 2a00::/12" + via, "-6 route add 2a00:1::/32" + via, "-6 route add 2a10::/16" + via,
          "-6 route add unreachable 2a01::/16 proto static", "-6 route add prohibit 4000::/2 proto static"},
         "2a00::/12 2a10::/16",
         "2a01::1",
         false},
        {"a route on the link with no address of its network",
         {"-6 route add 2001:db8:5::/64 dev lkv0 proto static"},
         "2001:db8:5::/64",
         "2001:db8:5::1",
         true},
        {"through our TUN", {"-6 route add 2a00::/12 dev lkt0 proto static"}, "", "2a00::1", true},
        {"an own network a link holds",
         {"addr add 2001:db8:77::2/48 dev lkv0 nodad"},
         "",
         "2001:db8:77::9",
         true},
        {"an own network wider than a link holds",
         {"addr add 2001:db8:77::2/16 dev lkv0 nodad"},
         "2001::/16",
         "2001:5::1",
         true},
        {"a rule to another table",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 100 lookup 100"},
         "::/0",
         "2001:db8:5::1",
         true},
        {"that rule after the main table's",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 40000 lookup 100"},
         "",
         "2001:db8:5::1",
         false},
        {"a rule by mark",
         {"-6 route add 2a00::/12" + via + " table 100", "-6 rule add pref 100 fwmark 0x5 lookup 100"},
         "2a00::/12",
         "2a00::1",
         false},
        {"a rule that passes the default route by",
         {"-6 route add default" + via + " table 100", "-6 route add 2a02::/16" + via + " table 100",
          "-6 rule add pref 100 lookup 100 suppress_prefixlength 0"},
         "2a02::/16",
         "2001:db8:5::1",
         false},
        {"an unreachable rule first",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 50 unreachable",
          "-6 rule add pref 100 lookup 100", "-6 route add 2a00::/12" + via},
         "",
         "2a00::1",
         false},
        {"a main-table rule that passes wide routes by, which ours are",
         {"-6 route add default" + via + " table 100",
          "-6 rule add pref 100 lookup main suppress_prefixlength 1", "-6 rule add pref 200 lookup 100"},
         "",
         "2001:db8:5::1",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            platform::Netlink nl;
            int tun = 0;
            NS_CHECK(BuildHalves(nl, &tun));
            for (const std::string& command : row.theirs) NS_CHECK(Ip(command));
            std::vector<platform::Ipv6Net> networks;
            NS_CHECK(platform::LookAtIpv6RoutedOut(nl, tun, &networks) == 0);
            if (Joined(networks) != row.named) std::fprintf(stderr, "named: %s\n", Joined(networks).c_str());
            NS_CHECK(Joined(networks) == row.named);
            NS_CHECK(Routed(row.address) == row.routed);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(Ipv6RoutedOut, NamesAFewNetworksAndCountsTheRest) {
    EXPECT_EQ(platform::Ipv6NetworksText({"2a00::/12"}), "2a00::/12");
    EXPECT_EQ(platform::Ipv6NetworksText({"a", "b"}), "a and b");
    EXPECT_EQ(platform::Ipv6NetworksText({"a", "b", "c", "d", "e"}), "a, b, c, d and e");
    EXPECT_EQ(platform::Ipv6NetworksText({"a", "b", "c", "d", "e", "f"}), "a, b, c, d and 2 more");
}

bool Starts(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A route laid between the look the watch starts from and its start is
// said at once; then each network that comes or goes, by route or rule,
// and nothing for a change that leaves them as they were (its line would
// come before the next one's).
TEST(Ipv6RoutedOutWatch, SaysNetworksAsTheyComeAndGo) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Netlink nl;
        int tun = 0;
        NS_CHECK(BuildHalves(nl, &tun));
        const std::string via = " via fd00:77::1 proto static";
        std::vector<platform::Ipv6Net> said;
        NS_CHECK(platform::LookAtIpv6RoutedOut(nl, tun, &said) == 0 && said.empty());
        NS_CHECK(Ip("-6 route add 2a00::/12" + via));
        ToldLines told;
        platform::Ipv6RoutedOutWatch watch;
        std::string why;
        NS_CHECK(watch.Start(tun, said, told.Teller(), &why));
        const std::string reached =
            "IPv6 is not refused to 2a00::/12: another program's routes there come before "
            "the unreachable routes; IPv6 traffic there leaves outside the tunnel";
        NS_CHECK(told.Line(0) == reached);
        // Own networks, the tunnel's routes and routes behind the halves.
        NS_CHECK(Ip("addr add fd00:78::2/64 dev lkv0 nodad") && Ip("-6 route add 2a04::/16 dev lkt0") &&
                 Ip("-6 route add unreachable 2a05::/16"));
        NS_CHECK(Ip("-6 route del 2a00::/12" + via));
        NS_CHECK(
            told.Line(1) ==
            "IPv6 is refused again to 2a00::/12: no route or rule of another program's leads there past the "
            "unreachable routes any more");
        NS_CHECK(Ip("-6 route add default" + via + " table 100") && Ip("-6 rule add pref 100 lookup 100"));
        NS_CHECK(Starts(told.Line(2), "IPv6 is not refused to ::/0: "));
        NS_CHECK(Ip("-6 rule del pref 100 lookup 100"));
        NS_CHECK(Starts(told.Line(3), "IPv6 is refused again to ::/0: "));
        watch.Stop();
        NS_CHECK(!watch.IsRunning() && told.Count() == 4);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
