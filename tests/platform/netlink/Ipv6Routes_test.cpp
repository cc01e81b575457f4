// IPv6 refusals through rtnetlink, in a namespace of the test's own: our
// unreachable routes are added, found, told in force and deleted; another
// program's route to the same network is never matched. The probe answers
// as traffic is routed, source rules included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/netlink/Netlink.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

platform::Route6Info Net6(const char* text, int prefix) {
    platform::Route6Info r;
    inet_pton(AF_INET6, text, r.destination.data());
    r.prefix = prefix;
    return r;
}

int Probe(const char* address) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, address, a.data());
    return platform::ProbeIpv6Route(a);
}

// 1 refused at once (unreachable, or no route), 0 routed, -1 otherwise.
int Refused(const char* address) {
    int rc = Probe(address);
    return rc == -EHOSTUNREACH || rc == -ENETUNREACH ? 1 : rc == 0 ? 0 : -1;
}

int CountOurs(platform::Netlink& nl, const platform::Route6Info& want) {
    std::vector<platform::Route6Info> routes;
    if (nl.DumpRoutes6(&routes) != 0) return -1;
    int n = 0;
    for (const auto& r : routes)
        n += r.destination == want.destination && r.prefix == want.prefix &&
             r.protocol == platform::kOurRouteProtocol && r.type == RTN_UNREACHABLE &&
             r.metric == platform::kOurRefusalMetric6;
    return n;
}

TEST(Netlink, Ipv6UnreachableRoutesOfOursOnly) {
    int rc = RunInOwnNetNamespace([]() -> int {
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                 Ip("-6 route add default via fd00:77::1"));
        NS_CHECK(Ip("-6 route add unreachable 2001:db8:1::/48 metric 1 proto static"));
        platform::Netlink nl;
        NS_CHECK(nl.IsOpen());
        const platform::Route6Info low = Net6("::", 1), high = Net6("8000::", 1);
        const platform::Route6Info foreign = Net6("2001:db8:1::", 48);

        NS_CHECK(Ip("-6 route get 2001:db8:5::1"));
        NS_CHECK(Refused("2001:db8:5::1") == 0 && Refused("2001:db8:1::1") == 1);
        NS_CHECK(nl.AddUnreachableRoute6(low) == 0 && nl.AddUnreachableRoute6(high) == 0);
        NS_CHECK(nl.AddUnreachableRoute6(high) == 0);  // identical route of ours: accepted
        NS_CHECK(CountOurs(nl, low) == 1 && CountOurs(nl, high) == 1);
        NS_CHECK(!Ip("-6 route get 2001:db8:5::1") && !Ip("-6 route get ::ffff:1.2.3.4"));
        NS_CHECK(Refused("2001:db8:5::1") == 1 && Refused("8000::1") == 1);
        // More specific: the link's own network and link-local still reach.
        NS_CHECK(Ip("-6 route get fd00:77::9") && Ip("-6 route get fe80::9 dev lkv0"));
        NS_CHECK(Refused("fd00:77::9") == 0);

        // The refusal's delete matches our protocol, not only its metric.
        NS_CHECK(nl.DeleteUnreachableRoute6(foreign) == -ESRCH && nl.DeleteRoute6(foreign) == -ESRCH);
        std::string out;
        NS_CHECK(Ip("-6 route show 2001:db8:1::/48", &out) && out.find("unreachable") != std::string::npos);
        NS_CHECK(nl.DeleteUnreachableRoute6(low) == 0 && nl.DeleteUnreachableRoute6(high) == 0);
        NS_CHECK(nl.DeleteUnreachableRoute6(high) == -ESRCH);
        NS_CHECK(CountOurs(nl, low) == 0 && CountOurs(nl, high) == 0);
        NS_CHECK(Ip("-6 route get 2001:db8:5::1") && Refused("2001:db8:5::1") == 0);
        // No route at all: nothing leaves either.
        NS_CHECK(Ip("-6 route del default") && Refused("2001:db8:5::1") == 1);

        // A route of ours at another metric (an earlier run's) is not the
        // refusal; the start-up repair deletes it at the metric it was found.
        NS_CHECK(Ip("-6 route add unreachable 4000::/2 metric 5 proto 157"));
        platform::Route6Info earlier = Net6("4000::", 2);
        NS_CHECK(nl.DeleteUnreachableRoute6(earlier) == -ESRCH);
        earlier.metric = 5;
        NS_CHECK(nl.DeleteRoute6(earlier) == 0 && Ip("-6 route show 4000::/2 proto 157", &out) &&
                 out.empty());

        platform::Route6Info bad = Net6("8000::", 129);
        NS_CHECK(nl.AddUnreachableRoute6(bad) == -EINVAL);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Under our refusal, another's rule by source address decides where traffic
// goes, though a look-up by destination alone meets our refusal; each kind
// of refusal has its own answer.
TEST(Ipv6RouteProbe, AnswersAsTrafficIsRouted) {
    int rc = RunInOwnNetNamespace([]() -> int {
        NS_CHECK(Ip("link add lkv0 type veth peer name lkv1") && Ip("link set lkv1 up") &&
                 Ip("link set lkv0 up") && Ip("addr add fd00:77::2/64 dev lkv0 nodad"));
        NS_CHECK(Probe("2001:db8:5::1") == -ENETUNREACH);
        NS_CHECK(Ip("-6 route add default via fd00:77::1") && Probe("2001:db8:5::1") == 0);
        platform::Netlink nl;
        NS_CHECK(nl.AddUnreachableRoute6(Net6("::", 1)) == 0 &&
                 nl.AddUnreachableRoute6(Net6("8000::", 1)) == 0);
        NS_CHECK(Probe("2001:db8:5::1") == -EHOSTUNREACH && Probe("8000::1") == -EHOSTUNREACH);
        NS_CHECK(Probe("fd00:77::9") == 0);

        struct Row {
            const char* name;
            const char* rule;  // ip -6 rule arguments, pref 100
            int want;
        };
        const Row rows[] = {
            {"a source rule to a default route", "from fd00:77::/64 lookup 100", 0},
            {"a source rule to a blackhole route", "from fd00:77::/64 lookup 101", -EINVAL},
            {"a prohibit rule by source", "from fd00:77::/64 prohibit", -EACCES},
            {"a blackhole rule by source", "from fd00:77::/64 blackhole", -EINVAL},
            {"an unreachable rule by source", "from fd00:77::/64 unreachable", -ENETUNREACH},
        };
        NS_CHECK(Ip("-6 route add default via fd00:77::1 table 100") &&
                 Ip("-6 route add blackhole default table 101"));
        for (const Row& row : rows) {
            NS_CHECK(Ip(std::string("-6 rule add pref 100 ") + row.rule));
            int got = Probe("2001:db8:5::1");
            if (got != row.want || Probe("8000::1") != row.want) {
                std::fprintf(stderr, "  %s: %d\n", row.name, got);
                return __LINE__;
            }
            NS_CHECK(!Ip("-6 route get 2001:db8:5::1"));  // what the destination alone meets
            NS_CHECK(Ip(std::string("-6 rule del pref 100 ") + row.rule));
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
