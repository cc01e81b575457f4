#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "netcontrol/RouterMgr.h"
#include "platform/network/TunDevice.h"
#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/winapi/IpHelper.h"
#include "relay/RelayControl.h"
#include "tests/netcontrol/Ipv6RefusalAnswers.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/platform/nftables/Ipv6RejectTableSupport.h"
#include "tests/support/NftTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs `check` in a namespace with the local link and our TUN (held open so
// it has carrier), a route manager initialised on both.
template <typename F>
int WithRouteManager(F check, int localDirectHop = 0) {
    ino_t host = NetNamespaceInode();
    return RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(NetNamespaceInode() != host);
        NS_CHECK(BuildLocalLink() && BuildOurTun());
        platform::TunDevice tun;
        NS_CHECK(tun.Open("orvex1") == 0);
        int veth = LinkIndex("lkv0");
        platform::SetInterfaceMetric((uint32_t)veth, 20);
        COrvexRouteMgr mgr;
        NS_CHECK(mgr.Init("192.168.50.1", (uint32_t)veth, localDirectHop, "10.198.75.61",
                          (uint32_t)LinkIndex("orvex1"), 0));
        return check(mgr);
    });
}

TEST(RouterMgr, AddsRemembersAndDeletesOnlyItsOwnRoutes) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        NS_CHECK(Ip("route add 9.9.9.9/32 via 192.168.50.1 metric 21 proto static"));

        // Same destination twice: one kernel route, one remembered row.
        NS_CHECK(mgr.AddRoute("8.8.8.8", 0, "255.255.255.255", 1));
        NS_CHECK(mgr.AddRoute("8.8.8.8", 0, "255.255.255.255", 1));
        NS_CHECK(mgr.AddRoute("9.9.9.9", 0, "255.255.255.255", 1));
        NS_CHECK(mgr.AddRoute("10.60.0.0", 1, "255.255.0.0", 1));
        NS_CHECK(mgr.RouteCount() == 3);
        std::string ours = OurRoutes();
        NS_CHECK(Contains(ours, "8.8.8.8 via 192.168.50.1 dev lkv0 metric 21"));
        NS_CHECK(Contains(ours, "10.60.0.0/16 via 10.198.75.61 dev orvex1 metric 1"));
        NS_CHECK(ours.find("8.8.8.8") == ours.rfind("8.8.8.8"));

        // Keys are the exact texts.
        NS_CHECK(mgr.HasRouteA("8.8.8.8", "255.255.255.255") == 1);
        NS_CHECK(mgr.HasRouteA("8.8.8.8", "255.255.255.0") == 0);
        NS_CHECK(mgr.HasRouteA("", "255.255.255.255") == 0);
        NS_CHECK(mgr.HasRoute(L"10.60.0.0", L"255.255.0.0"));

        // Refused, and nothing remembered or laid.
        const char* refused[][2] = {
            {"127.0.0.1", "255.255.255.255"},  // loopback
            {"1.2.3", "255.255.255.255"},      // not dotted IPv4
            {"junk", "255.255.255.255"},      {"255.255.255.255x", "255.255.255.255"},
            {"10.1.0.0", "255.0.255.0"},  // mask not contiguous
            {"10.1.2.3", "255.255.0.0"},  // host bits set
            {"", "255.255.255.255"},          {"10.1.0.0", ""},
        };
        for (auto& r : refused) NS_CHECK(!mgr.AddRoute(r[0], 0, r[1], 1));
        NS_CHECK(mgr.RouteCount() == 3);

        // Removal on both next hops, ours only.
        mgr.RemoveRouteA("9.9.9.9", "255.255.255.255");
        NS_CHECK(mgr.HasRouteA("9.9.9.9", "255.255.255.255") == 0);
        NS_CHECK(!Contains(OurRoutes(), "9.9.9.9"));
        NS_CHECK(Contains(IpRoutes("9.9.9.9"), "proto static"));

        // The delete empties kernel and list, then refuses adds until Init.
        NS_CHECK(mgr.AddRoute("9.9.9.9", 0, "255.255.255.255", 1));
        NS_CHECK(IsGone(mgr.DeleteIpv4Routes()));
        NS_CHECK(OurRoutes().empty() && mgr.RouteCount() == 0);
        NS_CHECK(Contains(IpRoutes("9.9.9.9"), "proto static"));
        NS_CHECK(IsGone(mgr.DeleteIpv4Routes()) && mgr.IsInitialised());
        NS_CHECK(mgr.AddRouteA("8.8.4.4", "255.255.255.255", 1) == 0);
        NS_CHECK(OurRoutes().empty());
        NS_CHECK(mgr.Init("192.168.50.1", (uint32_t)LinkIndex("lkv0"), 0, "10.198.75.61",
                          (uint32_t)LinkIndex("orvex1"), 0));
        NS_CHECK(mgr.AddRouteA("8.8.4.4", "255.255.255.255", 1) == 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RouterMgr, InitAndNextHopFailures) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        int veth = LinkIndex("lkv0");
        // A TUN index of 0 looks up the interface owning the gateway: none.
        NS_CHECK(!mgr.Init("192.168.50.1", (uint32_t)veth, 0, "10.198.75.61", 0, 0));
        NS_CHECK(!mgr.Init("", (uint32_t)veth, 0, "10.198.75.61", 1, 0));
        NS_CHECK(!mgr.Init("192.168.50.1", 9999, 0, "10.198.75.61", (uint32_t)LinkIndex("orvex1"), 0));
        // The local index may come from an address we own.
        NS_CHECK(mgr.InitW(L"192.168.50.2", 0, 0, L"10.198.75.61", (uint32_t)LinkIndex("orvex1"), 0));
        // An unreachable next hop: the kernel refuses, nothing remembered.
        NS_CHECK(mgr.Init("172.31.9.9", (uint32_t)veth, 0, "10.198.75.61", (uint32_t)LinkIndex("orvex1"), 0));
        NS_CHECK(!mgr.AddRoute("8.8.8.8", 0, "255.255.255.255", 1));
        NS_CHECK(mgr.RouteCount() == 0 && OurRoutes().empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RouterMgr, DirectHopRoutesHaveNoGateway) {
    int rc = WithRouteManager(
        [](COrvexRouteMgr& mgr) -> int {
            NS_CHECK(mgr.AddRoute("8.8.8.8", 0, "255.255.255.255", 1));
            NS_CHECK(Contains(OurRoutes(), "8.8.8.8 dev lkv0 scope link metric 21"));
            mgr.RemoveRouteA("8.8.8.8", "255.255.255.255");
            NS_CHECK(OurRoutes().empty() && mgr.RouteCount() == 0);
            return 0;
        },
        1);
    EXPECT_EQ(rc, 0);
}

TEST(RouterMgr, RuleRoutesThroughEitherNextHop) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        CProxyModeRuleMap rules;
        auto add = [&](uint32_t key, const char* address, const char* mask) {
            auto r = std::make_unique<CProxyModeRule>();
            r->address = key;
            r->addressText = address;
            r->maskText = mask;
            rules[key] = std::move(r);
        };
        add(1, "10.1.0.0", "255.255.0.0");
        add(2, "10.2.0.0", "255.255.0.0");
        add(3, "garbage", "255.255.255.255");
        add(4, "10.4.0.1", "255.255.0.0");  // host bits
        add(5, "127.0.0.0", "255.0.0.0");
        NS_CHECK(mgr.AddRuleRoutes(rules, 1) == 2);
        std::string ours = OurRoutes();
        NS_CHECK(Contains(ours, "10.1.0.0/16 via 10.198.75.61 dev orvex1 metric 1"));
        NS_CHECK(Contains(ours, "10.2.0.0/16 via 10.198.75.61 dev orvex1 metric 1"));
        NS_CHECK(IsGone(mgr.DeleteIpv4Routes()) && OurRoutes().empty());
        NS_CHECK(mgr.Init("192.168.50.1", (uint32_t)LinkIndex("lkv0"), 0, "10.198.75.61",
                          (uint32_t)LinkIndex("orvex1"), 0));
        NS_CHECK(mgr.AddRuleRoutes(rules, 0) == 2);
        NS_CHECK(Contains(OurRoutes(), "10.2.0.0/16 via 192.168.50.1 dev lkv0 metric 21"));
        NS_CHECK(mgr.RouteCount() == 2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RouterMgr, RelayBypassRouteLandsThroughTheLocalGateway) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        RelaySetRouteManager(&mgr);
        RelayAddBypassRoute("1.1.1.1", false);
        RelaySetRouteManager(nullptr);
        NS_CHECK(Contains(OurRoutes(), "1.1.1.1 via 192.168.50.1 dev lkv0 metric 21"));
        NS_CHECK(mgr.HasRouteA("1.1.1.1", "255.255.255.255") == 1);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Relay threads adding bypass routes while the worker empties and
// re-initialises the manager: the kernel and the list must agree, and a
// final delete-all leaves none of ours.
TEST(RouterMgr, ConcurrentAddsAgainstDeleteAllLeaveNoneBehind) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop.load(); i = (i + 1) % 200) {
                    std::string d = "10." + std::to_string(t) + ".0." + std::to_string(i);
                    if (!mgr.HasRouteA(d.c_str(), "255.255.255.255"))
                        mgr.AddRouteA(d.c_str(), "255.255.255.255", 1);
                }
            });
        }
        uint32_t veth = (uint32_t)LinkIndex("lkv0"), tunIndex = (uint32_t)LinkIndex("orvex1");
        for (int round = 0; round < 30; ++round) {
            mgr.DeleteIpv4Routes();
            mgr.Init("192.168.50.1", veth, 0, "10.198.75.61", tunIndex, 0);
        }
        mgr.DeleteIpv4Routes();
        stop = true;
        for (auto& th : threads) th.join();
        NS_CHECK(mgr.RouteCount() == 0);
        NS_CHECK(OurRoutes().empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Another program's IPv6 routes are in place before the connect. Our
// table in the packet filter refuses IPv6 whatever they say (one row shows
// it, over routes that send IPv6 on: the table is the same for all). Without it,
// ours come before its halves at a higher metric (every IPv6 destination
// refused at once); its halves at our own metric laid first, a more
// specific route and a policy rule (one by source address too, as
// multi-homing lays it) come before ours, which the kernel is asked as
// traffic asks it and RefuseIpv6 tells. A prohibit or blackhole route first
// refuses IPv6 all the same, which is told apart from a leak. Where the
// probes find IPv6 refused, another program's narrower route elsewhere
// still carries it out: the networks such routes lead to are named
// whatever the probes say. The disconnect takes ours only.
TEST(RouterMgr, Ipv6RefusalIsCheckedWhereTheKernelSendsIpv6AndLeavesOtherRoutes) {
    struct Row {
        const char* name;
        std::vector<std::string> theirs;  // ip arguments, through fd00:77::1
        Ipv6Refusal want;                 // without our table
        const char* routedOut;            // the networks named, without our table
    };
    const std::string via = " via fd00:77::1 proto static";
    const Row rows[] = {
        {"their halves at 1024",
         {"-6 route add ::/1" + via + " metric 1024", "-6 route add 8000::/1" + via + " metric 1024"},
         Ipv6Refusal::kRefused,
         ""},
        {"their halves at metric 1, laid first",
         {"-6 route add ::/1" + via + " metric 1", "-6 route add 8000::/1" + via + " metric 1"},
         Ipv6Refusal::kOutranked,
         "::/0"},
        {"their upper half at metric 1, laid first",
         {"-6 route add 8000::/1" + via + " metric 1"},
         Ipv6Refusal::kOutranked,
         "8000::/1"},
        {"a more specific 2000::/3", {"-6 route add 2000::/3" + via}, Ipv6Refusal::kOutranked, "2000::/3"},
        {"a narrower route elsewhere",
         {"-6 route add 2a00::/12" + via, "-6 route add 2a10::/16" + via},
         Ipv6Refusal::kPartly,
         "2a00::/12 2a10::/16"},
        {"a rule to a table of theirs",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 100 lookup 100"},
         Ipv6Refusal::kOutranked,
         "::/0"},
        {"a source rule to a table of theirs",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 100 from fd00:77::/64 lookup 100"},
         Ipv6Refusal::kOutranked,
         "::/0"},
        {"their prohibit route over part of the upper half",
         {"-6 route add prohibit 8000::/2 proto static"},
         Ipv6Refusal::kRefusedElsewhere,
         ""},
        {"a source rule to their blackhole",
         {"-6 route add blackhole default table 100 proto static",
          "-6 rule add pref 100 from fd00:77::/64 lookup 100"},
         Ipv6Refusal::kRefusedElsewhere,
         ""},
    };
    const std::string ourTable = std::string("ip6 ") + platform::kOurIpv6TableName;
    for (const Row& row : rows) {
        const bool withTable = &row == &rows[1];
        for (bool table : {true, false}) {
            if (table && !withTable) continue;
            SCOPED_TRACE(std::string(row.name) + (table ? ", our table" : ", no table"));
            int rc = WithRouteManager([&](COrvexRouteMgr& mgr) -> int {
                if (!table) mgr.SetNetworkSystemForTest(Ipv6RefusalAnswers::WithoutTable());
                NS_CHECK(Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                         Ip("-6 route add default via fd00:77::1"));
                for (const std::string& command : row.theirs) NS_CHECK(Ip(command));
                const std::string theirs = OtherProgramsIpv6Routes();

                std::string failure;
                Ipv6RoutesSeen routedOut;
                NS_CHECK(mgr.RefuseIpv6(&failure, &routedOut) ==
                         (table ? Ipv6Refusal::kRefusedInFilter : row.want));
                NS_CHECK(failure.empty() == table);
                std::string named;
                for (const platform::Ipv6Net& n : routedOut.found.networks)
                    named += (named.empty() ? "" : " ") + platform::Ipv6NetText(n);
                NS_CHECK(named == (table ? "" : row.routedOut));
                NS_CHECK(NftTable(ourTable).empty() != table);
                std::string ours = OurIpv6Routes();
                NS_CHECK(Contains(ours, "unreachable ::/1 dev lo metric 1 ") &&
                         Contains(ours, "unreachable 8000::/1 dev lo metric 1 "));
                // Where traffic goes by the routes: the route of its source
                // address.
                bool refused = !Ip("-6 route get 2001:db8::1 from fd00:77::2") &&
                               !Ip("-6 route get 8000::1 from fd00:77::2");
                NS_CHECK(refused == (row.want != Ipv6Refusal::kOutranked));
                if (row.want == Ipv6Refusal::kPartly)
                    NS_CHECK(Ip("-6 route get 2a00::1 from fd00:77::2") &&
                             Ip("-6 route get 2a10::1 from fd00:77::2"));

                NS_CHECK(IsGone(mgr.RemoveIpv6Refusal()));
                NS_CHECK(OurIpv6Routes().empty() && OtherProgramsIpv6Routes() == theirs);
                NS_CHECK(NftTable(ourTable).empty());
                std::string out;
                NS_CHECK(Ip("-6 route get 2001:db8::1", &out) && Contains(out, "via fd00:77::1"));
                return 0;
            });
            EXPECT_EQ(rc, 0);
        }
    }
}

// What the connect is told: a kernel without IPv6 has nothing to refuse
// (no table is asked for); a manager that is not ready asks the kernel
// nothing, which is not the kernel refusing; our table laid refuses IPv6
// whatever the halves and the routes say, and nothing is checked; without
// it, halves laid are checked, and one address that another route takes,
// or whose connect fails otherwise, is enough.
TEST(RouterMgr, Ipv6RefusalOutcomes) {
    int rc = WithRouteManager([](COrvexRouteMgr& mgr) -> int {
        struct Row {
            const char* name;
            int answer;
            int probe;   // what a connect after the adds gets
            bool table;  // the kernel's own table; else refused
            Ipv6Refusal want;
            int tables, checks;
        };
        const Row rows[] = {
            {"kernel without IPv6", -EAFNOSUPPORT, 0, true, Ipv6Refusal::kRefused, 0, 0},
            {"no IPv6 routes", -EOPNOTSUPP, 0, true, Ipv6Refusal::kRefused, 0, 0},
            {"table laid, routes routed", 0, 0, true, Ipv6Refusal::kRefusedInFilter, 1, 0},
            {"table laid, kernel refuses the halves", -ENOBUFS, 0, true, Ipv6Refusal::kRefusedInFilter, 1, 0},
            {"kernel refuses", -ENOBUFS, 0, false, Ipv6Refusal::kNotTaken, 1, 0},
            {"laid and in force", 0, -EHOSTUNREACH, false, Ipv6Refusal::kRefused, 1, 2},
            {"laid, no address to send from", 0, -EADDRNOTAVAIL, false, Ipv6Refusal::kRefused, 1, 2},
            {"laid, a prohibit route first", 0, -EACCES, false, Ipv6Refusal::kRefusedElsewhere, 1, 2},
            {"laid, another route first", 0, 0, false, Ipv6Refusal::kOutranked, 1, 1},
            {"laid, an answer that says nothing", 0, -ENOMEM, false, Ipv6Refusal::kOutranked, 1, 1},
        };
        uint32_t veth = (uint32_t)LinkIndex("lkv0"), tunIndex = (uint32_t)LinkIndex("orvex1");
        for (const Row& row : rows) {
            int line = [&]() -> int {
                auto system = std::make_unique<Ipv6RefusalAnswers>(row.answer, row.probe);
                if (row.table) system->tableFailure.clear();
                const Ipv6RefusalAnswers& asked = *system;
                mgr.SetNetworkSystemForTest(std::move(system));
                NS_CHECK(mgr.Init("192.168.50.1", veth, 0, "10.198.75.61", tunIndex, 0));
                std::string failure;
                NS_CHECK(mgr.RefuseIpv6(&failure) == row.want && asked.adds == 2 &&
                         asked.tables == row.tables && asked.checks == row.checks);
                NS_CHECK(failure == (row.tables && !row.table ? asked.tableFailure : ""));
                // Emptied by the disconnect: not ready until the next Init.
                NS_CHECK(IsGone(mgr.RemoveIpv6Refusal()));
                NS_CHECK(NftTable(std::string("ip6 ") + platform::kOurIpv6TableName).empty());
                NS_CHECK(mgr.RefuseIpv6() == Ipv6Refusal::kNotReady && asked.adds == 2);
                return 0;
            }();
            if (line) {
                std::fprintf(stderr, "  %s: line %d\n", row.name, line);
                return line;
            }
        }
        // A look at the routes past the halves that fails changes no
        // outcome, and is said.
        auto unlooked = std::make_unique<Ipv6RefusalAnswers>(0);
        unlooked->lookFailure = -ENOBUFS;
        mgr.SetNetworkSystemForTest(std::move(unlooked));
        NS_CHECK(mgr.Init("192.168.50.1", veth, 0, "10.198.75.61", tunIndex, 0));
        testing::internal::CaptureStderr();
        const Ipv6Refusal refusal = mgr.RefuseIpv6();
        const std::string said = testing::internal::GetCapturedStderr();
        NS_CHECK(
            refusal == Ipv6Refusal::kRefused &&
            Contains(said,
                     "IPv6 routes could not be checked: No buffer space available; where another program's "
                     "routes carry IPv6 outside the tunnel is not known\n"));
        NS_CHECK(IsGone(mgr.RemoveIpv6Refusal()));

        COrvexRouteMgr never;
        auto system = std::make_unique<Ipv6RefusalAnswers>(-ENOBUFS);
        const Ipv6RefusalAnswers& asked = *system;
        never.SetNetworkSystemForTest(std::move(system));
        NS_CHECK(never.RefuseIpv6() == Ipv6Refusal::kNotReady && asked.adds == 0 && asked.tables == 0);
        NS_CHECK(OurIpv6Routes().empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// What the connect says of the table once laid: an own network wider than
// a link holds, left refused (the table rejects IPv6 to it), named once,
// then that the table holds with the owner flag, as the kernel laid it.
TEST(RouterMgr, TheConnectSaysHowTheIpv6TableHolds) {
    int rc = WithRouteManager([&](COrvexRouteMgr& mgr) -> int {
        NS_CHECK(Ip("addr add fd00:77::2/64 dev lkv0 nodad") && Ip("-6 route add default via fd00:77::1"));
        NS_CHECK(Ip("addr add 2001:db8:77::2/3 dev lkv0 nodad noprefixroute"));
        testing::internal::CaptureStderr();
        const Ipv6Refusal refusal = mgr.RefuseIpv6();
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string want =
            "IPv6 refusal: the own network 2000::/3 stays refused: a network wider than /48 is more than a "
            "link "
            "holds, and letting it through would let IPv6 leave outside the tunnel\n"
            "IPv6 refusal: our packet-filter table holds nf_tables' owner flag: no other program can change "
            "or "
            "remove it while connected\n";
        if (said != want) std::fprintf(stderr, "said:\n%s", said.c_str());
        NS_CHECK(refusal == Ipv6Refusal::kRefusedInFilter && said == want);
        NS_CHECK(IsGone(mgr.RemoveIpv6Refusal()));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A table of our name that another program's socket owns holds the name at
// the connect: the halves refuse meanwhile, and ours is laid once that
// socket closes. The give-back takes ours; that program's, when it still
// holds the name, is left as it is and said, and counts as nothing of ours
// staying.
TEST(RouterMgr, AnotherProgramsTableOfOurNameIsWaitedForAndLeftAlone) {
    using ipv6_reject_table_test::Has;
    using ipv6_reject_table_test::kOurs;
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "its socket closed while connected" : "held to the end");
        int rc = WithRouteManager([&](COrvexRouteMgr& mgr) -> int {
            NS_CHECK(Ip("addr add fd00:77::2/64 dev lkv0 nodad") &&
                     Ip("-6 route add default via fd00:77::1"));
            ipv6_reject_table_test::NftSession theirs;
            NS_CHECK(theirs.Say("add table " + kOurs + " { flags owner ; }\n"));
            NS_CHECK(ipv6_reject_table_test::Within5s([&] { return Has(NftTable(kOurs), "flags owner"); }));
            testing::internal::CaptureStderr();
            NS_CHECK(mgr.RefuseIpv6() != Ipv6Refusal::kRefusedInFilter);
            NS_CHECK(Contains(OurIpv6Routes(), "unreachable ::/1 ") && !Has(NftTable(kOurs), "chain output"));
            if (released) {
                NS_CHECK(theirs.End());
                NS_CHECK(
                    ipv6_reject_table_test::Within5s([&] { return Has(NftTable(kOurs), "chain output"); }));
            }
            const GiveBackAnswer answer = mgr.RemoveIpv6Refusal();
            const std::string said = testing::internal::GetCapturedStderr();
            NS_CHECK(IsGone(answer) && OurIpv6Routes().empty());
            if (released)
                NS_CHECK(NftTable(kOurs).empty());
            else
                NS_CHECK(Has(NftTable(kOurs), "flags owner") && Has(said, "; it is left as it is"));
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace

namespace {

// The kernel's network system for the route manager, with the kernel's own
// halves and table, whose deletes can be refused (the refused thing left
// where it is) a number of times (-1: every time): IPv4 route deletes, with
// an errno or unanswered (the channel failed before their answers), the
// halves' deletes, and the table's removal.
class RefusingDeletes : public Ipv6RefusalAnswers {
public:
    RefusingDeletes() : Ipv6RefusalAnswers(std::nullopt) { tableFailure.clear(); }
    int DeleteRoute(const RouteValue& r, bool any) override {
        return Take(routeRefusals) ? routeAnswer : Ipv6RefusalAnswers::DeleteRoute(r, any);
    }
    int DeleteRoutes(const std::vector<RouteValue>& r, bool any, std::vector<int>* out) override {
        if (!Take(routeRefusals)) return Ipv6RefusalAnswers::DeleteRoutes(r, any, out);
        // Unanswered: the channel failed before any answer came.
        out->assign(routeAnswer == -ETIMEDOUT ? 0 : r.size(), routeAnswer);
        return routeAnswer == -ETIMEDOUT ? routeAnswer : 0;
    }
    int DeleteUnreachableRoute6(const Ipv6Network& n) override {
        return Take(n.address[0] == 0 ? lowHalfRefusals : highHalfRefusals)
                   ? -EPERM
                   : Ipv6RefusalAnswers::DeleteUnreachableRoute6(n);
    }
    platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) override {
        if (!Take(tableRefusals)) return Ipv6RefusalAnswers::RemoveIpv6RejectTable(said);
        *said = "refused by the test";
        return platform::Ipv6TableRemoval::kStays;
    }
    void RefuseEverything(int times) {
        routeRefusals = lowHalfRefusals = highHalfRefusals = tableRefusals = times;
    }

    int routeRefusals = 0, lowHalfRefusals = 0, highHalfRefusals = 0, tableRefusals = 0;
    int routeAnswer = -EPERM;

private:
    static bool Take(int& refusals) {
        if (refusals == 0) return false;
        if (refusals > 0) --refusals;
        return true;
    }
};

// Runs `check` on a route manager over RefusingDeletes with a route through
// each next hop and the IPv6 refusal laid.
template <typename F>
int WithRefusingKernel(F check) {
    return WithRouteManager([&](COrvexRouteMgr& mgr) -> int {
        auto system = std::make_unique<RefusingDeletes>();
        RefusingDeletes& kernel = *system;
        mgr.SetNetworkSystemForTest(std::move(system));
        NS_CHECK(mgr.Init("192.168.50.1", (uint32_t)LinkIndex("lkv0"), 0, "10.198.75.61",
                          (uint32_t)LinkIndex("orvex1"), 0));
        NS_CHECK(Ip("addr add fd00:77::2/64 dev lkv0 nodad"));
        NS_CHECK(mgr.AddRoute("8.8.8.8", 0, "255.255.255.255", 1) &&
                 mgr.AddRoute("10.60.0.0", 1, "255.255.0.0", 1));
        testing::internal::CaptureStderr();
        NS_CHECK(mgr.RefuseIpv6() == Ipv6Refusal::kRefusedInFilter);
        testing::internal::GetCapturedStderr();
        NS_CHECK(!NftTable(std::string("ip6 ") + platform::kOurIpv6TableName).empty());
        return check(mgr, kernel);
    });
}

std::string OurTable() { return NftTable(std::string("ip6 ") + platform::kOurIpv6TableName); }

// A delete the kernel refuses once, or leaves unanswered once, is tried
// again inside the same give-back: the answer is the machine's (all gone),
// and nothing is said of a refusal that passed.
TEST(RouterMgr, ARefusedOrUnansweredDeleteIsTriedAgainBeforeTheAnswer) {
    struct Row {
        const char* name;
        std::function<void(RefusingDeletes&)> refuse;
    };
    const Row rows[] = {
        {"the IPv4 routes' delete refused once", [](RefusingDeletes& k) { k.routeRefusals = 1; }},
        {"the IPv4 routes' delete unanswered once",
         [](RefusingDeletes& k) {
             k.routeRefusals = 1;
             k.routeAnswer = -ETIMEDOUT;
         }},
        {"each half's delete refused once",
         [](RefusingDeletes& k) { k.lowHalfRefusals = k.highHalfRefusals = 1; }},
        {"the table's removal refused once", [](RefusingDeletes& k) { k.tableRefusals = 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, WithRefusingKernel([&](COrvexRouteMgr& mgr, RefusingDeletes& kernel) -> int {
                      row.refuse(kernel);
                      testing::internal::CaptureStderr();
                      const GiveBackAnswer routes = mgr.DeleteIpv4Routes();
                      const GiveBackAnswer ipv6 = mgr.RemoveIpv6Refusal();
                      const std::string said = testing::internal::GetCapturedStderr();
                      NS_CHECK(IsGone(routes) && IsGone(ipv6));
                      NS_CHECK(OurRoutes().empty() && OurIpv6Routes().empty() && OurTable().empty());
                      NS_CHECK(said.empty());
                      return 0;
                  }));
    }
}

// What every try left stays remembered, said once, and the next give-back
// deletes it; a route whose removal during a connect was refused stays
// remembered too. The manager's end changes nothing of the kernel's and
// says nothing: the give-back before it had the last word.
TEST(RouterMgr, WhatStaysIsRememberedForTheNextGiveBackAndNotTouchedAtTheEnd) {
    EXPECT_EQ(
        0, WithRefusingKernel([](COrvexRouteMgr& mgr, RefusingDeletes& kernel) -> int {
            kernel.RefuseEverything(-1);
            NS_CHECK(
                !IsGone(mgr.RemoveRoute(Ipv4Address::FromOctets(8, 8, 8, 8), Ipv4Address::MaskOfPrefix(32))));
            NS_CHECK(mgr.HasRouteA("8.8.8.8", "255.255.255.255") == 1);
            testing::internal::CaptureStderr();
            NS_CHECK(!IsGone(mgr.DeleteIpv4Routes()) && !IsGone(mgr.RemoveIpv6Refusal()));
            const std::string said = testing::internal::GetCapturedStderr();
            NS_CHECK(mgr.RouteCount() == 2);
            for (const char* line :
                 {"IPv6 refusal not removed: our unreachable route ::/1 stays (Operation not permitted)",
                  "IPv6 refusal not removed: our unreachable route 8000::/1 stays",
                  "IPv6 refusal not removed: refused by the test; the next start tries again"}) {
                const size_t at = said.find(line);
                NS_CHECK(at != std::string::npos && said.find(line, at + 1) == std::string::npos);
            }
            kernel.RefuseEverything(0);
            NS_CHECK(IsGone(mgr.DeleteIpv4Routes()) && IsGone(mgr.RemoveIpv6Refusal()));
            NS_CHECK(OurRoutes().empty() && OurIpv6Routes().empty() && OurTable().empty());

            // A manager whose give-back was refused goes once the
            // kernel would take it all.
            auto system = std::make_unique<RefusingDeletes>();
            RefusingDeletes& refusing = *system;
            auto going = std::make_unique<COrvexRouteMgr>();
            going->SetNetworkSystemForTest(std::move(system));
            NS_CHECK(going->Init("192.168.50.1", (uint32_t)LinkIndex("lkv0"), 0, "10.198.75.61",
                                 (uint32_t)LinkIndex("orvex1"), 0));
            NS_CHECK(going->AddRoute("9.9.9.9", 0, "255.255.255.255", 1));
            testing::internal::CaptureStderr();
            NS_CHECK(going->RefuseIpv6() == Ipv6Refusal::kRefusedInFilter);
            refusing.RefuseEverything(-1);
            NS_CHECK(!IsGone(going->DeleteIpv4Routes()) && !IsGone(going->RemoveIpv6Refusal()));
            testing::internal::GetCapturedStderr();
            refusing.RefuseEverything(0);
            testing::internal::CaptureStderr();
            going.reset();
            NS_CHECK(testing::internal::GetCapturedStderr().empty());
            NS_CHECK(Contains(OurRoutes(), "9.9.9.9 via 192.168.50.1"));
            NS_CHECK(Contains(OurIpv6Routes(), "unreachable ::/1 ") &&
                     Contains(OurIpv6Routes(), "unreachable 8000::/1 "));
            return 0;
        }));
}

}  // namespace
