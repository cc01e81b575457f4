// Where IPv6 still leaves beside our unreachable halves, read from the
// kernel's routes and rules in a namespace of the test's own, each row's
// reading held against the kernel's own answers: every address of a spread
// that the kernel sends out, to a socket with no bound source or with a
// mark, lies in a network named. And the watch that says such ways as they
// open and close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "platform/netlink/NetlinkSocket.h"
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

// Runs ip once over these commands, each as `ip -6 <command>` takes it
// ("-6 " in front of one is left out): one process for a row's world.
bool IpBatch(const std::vector<std::string>& commands) {
    char path[] = "/tmp/lk-ip6batch.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    std::string lines;
    for (const std::string& c : commands) lines += (c.rfind("-6 ", 0) == 0 ? c.substr(3) : c) + "\n";
    const bool written = write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    close(fd);
    const bool ran = written && Ip(std::string("-6 -batch ") + path);
    unlink(path);
    return ran;
}

// A link with an address and a default route, our halves, a device
// standing for our TUN (lkt0), whose index goes to *tun, and then these
// commands of another program's.
bool BuildHalves(platform::Netlink& nl, int* tun, std::vector<std::string> theirs = {}) {
    platform::LinkInfo link;
    theirs.insert(theirs.begin(),
                  {"link add lkv0 type veth peer name lkv1", "link set lkv1 up", "link set lkv0 up",
                   "addr add fd00:77::2/64 dev lkv0 nodad", "route add default via fd00:77::1",
                   "link add lkt0 type veth peer name lkt1", "link set lkt1 up", "link set lkt0 up"});
    if (!(nl.AddUnreachableRoute6(Half(0x00)) == 0 && nl.AddUnreachableRoute6(Half(0x80)) == 0 &&
          IpBatch(theirs) && nl.FindLinkByName("lkt0", &link) == 0))
        return false;
    *tun = link.index;
    return true;
}

std::string Joined(const std::vector<platform::Ipv6Net>& networks) {
    std::string text;
    for (const platform::Ipv6Net& n : networks) text += (text.empty() ? "" : " ") + platform::Ipv6NetText(n);
    return text;
}

std::string Joined(const std::vector<platform::Ipv6UnreadRule>& rules) {
    std::string text;
    for (const platform::Ipv6UnreadRule& r : rules)
        text += (text.empty() ? "" : " ") + std::to_string(r.priority) + (r.l3mdev ? " l3mdev" : " unknown");
    return text;
}

platform::Ipv6Net Net(const char* address, int prefix = 128) {
    platform::Ipv6Net n;
    inet_pton(AF_INET6, address, n.address.data());
    n.prefix = prefix;
    return n;
}

// What the kernel answers a connect() to address from a UDP socket with no
// bound source and this mark (0: none), as a program's traffic meets it:
// true when it is sent on, with the source the kernel took.
bool Sent(const char* address, uint32_t mark, std::string* source = nullptr) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (mark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    inet_pton(AF_INET6, address, &to.sin6_addr);
    bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    sockaddr_in6 from{};
    socklen_t length = sizeof from;
    char text[INET6_ADDRSTRLEN] = "";
    if (sent && getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0)
        inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
    close(fd);
    if (source != nullptr) *source = text;
    return sent;
}

// Addresses across the space, some in each row's networks and some not.
const char* const kSpread[] = {"2001:db8:5::1", "2001:db8:77::9", "2001:5::1", "2a00::1", "2a02::1",
                               "2a0f:ffff::1",  "2a10::1",        "2c00::1",   "3fff::1", "4000::1",
                               "100::1",        "8000::1",        "c000::1",   "fc00::1"};

// 0 when every address of the spread that the kernel sends out (not into
// our TUN, not to an own network) lies in a network of found; else the
// line number, the address said.
int NamesAllThatLeaves(platform::Netlink& nl, const platform::Ipv6WaysOut& found) {
    std::vector<platform::Address6Info> addresses;
    NS_CHECK(nl.DumpAddresses6(&addresses) == 0);
    const std::vector<platform::Ipv6Net> own = platform::Ipv6RejectReached(addresses);
    auto inOne = [](const platform::Ipv6Net& a, const std::vector<platform::Ipv6Net>& networks) {
        for (const platform::Ipv6Net& n : networks)
            if (platform::Ipv6NetInside(a, n)) return true;
        return false;
    };
    for (const char* address : kSpread)
        for (uint32_t mark : {0u, 5u}) {
            std::string source, route;
            if (!Sent(address, mark, &source) || inOne(Net(address), own) ||
                inOne(Net(address), found.networks))
                continue;
            // The way the kernel took it, asked as it was sent.
            NS_CHECK(Ip(
                "-6 route get " + std::string(address) + " from " + source + " mark " + std::to_string(mark),
                &route));
            if (route.find(" dev lkt0 ") != std::string::npos) continue;
            std::fprintf(stderr, "the kernel sends %s (mark %u) out, and no network named holds it: %s",
                         address, mark, route.c_str());
            return __LINE__;
        }
    return 0;
}

// A rule at preference 50 that refuses only traffic of DSCP 10, laid over
// rtnetlink: iproute2 here has no word for that selector, nor this
// parser a name. 0 or the kernel's -errno.
int LayDscpRule() {
    constexpr uint16_t kDscp = FRA_DPORT_RANGE + 1;  // a later kernel's selector
    platform::NetlinkSocket kernel(NETLINK_ROUTE);
    platform::NetlinkMessage rule(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
                                  sizeof(fib_rule_hdr));
    rule.Header<fib_rule_hdr>()->family = AF_INET6;
    rule.Header<fib_rule_hdr>()->action = FR_ACT_UNREACHABLE;
    platform::NetlinkAttributes a = rule.Attributes();
    a.PutU32(FRA_PRIORITY, 50);
    const uint8_t dscp = 10;
    a.Put(kDscp, &dscp, sizeof dscp);
    return kernel.Ask(rule);
}

// Every row names what leaves, or may leave (a rule by mark takes only
// marked traffic), and the rules it cannot follow: the spread's addresses
// the kernel sends out all lie in a network named; the row's address shows
// that its shape is what it says (sent, or refused, plainly or marked).
// What it leaves out is refused, or one of the machine's own networks, or
// the tunnel's.
TEST(Ipv6RoutedOut, NamesWhereRoutesAndRulesLeadPastTheHalvesAsTheKernelGoes) {
    struct Row {
        const char* name;
        std::vector<std::string> theirs;  // ip arguments
        const char* named;                // the networks, in order
        const char* address;              // one the kernel is asked about
        bool sent;                        // without a mark or with one
        const char* unread = "";          // the rules not followed
        bool dscp = false;                // LayDscpRule too
    };
    const std::string via = " via fd00:77::1 proto static";
    const std::string out100 = "-6 route add default" + via + " table 100";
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
         {out100, "-6 rule add pref 100 lookup 100"},
         "::/0",
         "2001:db8:5::1",
         true},
        {"that rule after the main table's",
         {out100, "-6 rule add pref 40000 lookup 100"},
         "",
         "2001:db8:5::1",
         false},
        {"a rule by mark",
         {"-6 route add 2a00::/12" + via + " table 100", "-6 rule add pref 100 fwmark 0x5 lookup 100"},
         "2a00::/12",
         "2a00::1",
         true},
        {"a rule that passes the default route by",
         {out100, "-6 route add 2a02::/16" + via + " table 100",
          "-6 rule add pref 100 lookup 100 suppress_prefixlength 0"},
         "2a02::/16",
         "2001:db8:5::1",
         false},
        {"an unreachable rule first",
         {out100, "-6 rule add pref 50 unreachable", "-6 rule add pref 100 lookup 100",
          "-6 route add 2a00::/12" + via},
         "",
         "2a00::1",
         false},
        {"a main-table rule that passes wide routes by, which ours are",
         {out100, "-6 rule add pref 100 lookup main suppress_prefixlength 1",
          "-6 rule add pref 200 lookup 100"},
         "",
         "2001:db8:5::1",
         false},
        {"a throw route in main, a rule after main's",
         {"-6 route add throw 2a00::/12", out100, "-6 rule add pref 40000 lookup 100"},
         "2a00::/12",
         "2a00::1",
         true},
        {"a jump past the main table",
         {out100, "-6 rule add pref 40000 lookup 100", "-6 rule add pref 100 goto 40000"},
         "::/0",
         "8000::1",
         true},
        {"a jump past it that selects a destination",
         {out100, "-6 rule add pref 40000 lookup 100", "-6 rule add pref 100 to 2a00::/12 goto 40000"},
         "2a00::/12",
         "2a00::1",
         true},
        {"a jump to a preference no rule holds",
         {out100, "-6 rule add pref 40000 lookup 100", "-6 rule add pref 100 goto 30000"},
         "",
         "2001:db8:5::1",
         false},
        {"a jump by mark past the main table",
         {out100, "-6 rule add pref 40000 lookup 100", "-6 rule add pref 100 fwmark 0x5 goto 40000"},
         "::/0",
         "2001:db8:5::1",
         true},
        {"a jump of all but one network past it",
         {out100, "-6 rule add pref 40000 lookup 100", "-6 rule add pref 100 not to 2a00::/12 goto 40000"},
         "::/0",
         "2a00::1",
         false},
        {"source routes on both halves",
         {"-6 route add ::/1 from fd00:99::1" + via, "-6 route add 8000::/1 from fd00:99::1" + via},
         "::/0",
         "c000::1",
         true},
        {"a refusing source route on a half",
         {"-6 route add unreachable ::/1 from fd00:99::/64 proto static"},
         "::/1",
         "2001:db8:5::1",
         true},
        {"source routes narrower than the halves",
         {"-6 route add 2a00::/12 from fd00:99::/64" + via, "-6 route add throw 2a10::/16 from fd00:77::/64",
          out100, "-6 rule add pref 40000 lookup 100"},
         "2a00::/12 2a10::/16",
         "2a10::1",
         true},
        {"a source route over all of IPv6, which the halves come before",
         {"-6 route add ::/0 from fd00:99::1" + via},
         "",
         "2001:db8:5::1",
         false},
        {"a VRF's rule (l3mdev)",
         {"-6 rule add pref 1000 l3mdev"},
         "",
         "2001:db8:5::1",
         false,
         "1000 l3mdev"},
        {"a refusing rule by a selector not read here",
         {out100, "-6 rule add pref 100 lookup 100"},
         "::/0",
         "2001:db8:5::1",
         true,
         "50 unknown",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int rc = RunInOwnNetNamespace([&]() -> int {
            platform::Netlink nl;
            int tun = 0;
            NS_CHECK(BuildHalves(nl, &tun, row.theirs));
            if (row.dscp) {
                NS_CHECK(LayDscpRule() == 0);
                // A kernel without the selector lays a rule that refuses all.
                if (!Sent(row.address, 0)) {
                    std::fprintf(stderr, "this kernel has no DSCP selector: row left out\n");
                    return 0;
                }
            }
            platform::Ipv6WaysOut found;
            NS_CHECK(platform::LookAtIpv6RoutedOut(nl, tun, &found) == 0);
            if (Joined(found.networks) != row.named || Joined(found.unread) != row.unread)
                std::fprintf(stderr, "named: %s; unread: %s\n", Joined(found.networks).c_str(),
                             Joined(found.unread).c_str());
            NS_CHECK(Joined(found.networks) == row.named && Joined(found.unread) == row.unread);
            NS_CHECK((Sent(row.address, 0) || Sent(row.address, 5)) == row.sent);
            if (int line = NamesAllThatLeaves(nl, found)) return line;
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
// said at once; then each way that opens or closes, by route, rule, jump
// or source route, within a second of its laying, and nothing for a change
// that leaves them as they were (its line would come before the next
// one's).
TEST(Ipv6RoutedOutWatch, SaysWaysAsTheyOpenAndClose) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::Netlink nl;
        int tun = 0;
        NS_CHECK(BuildHalves(nl, &tun));
        const std::string via = " via fd00:77::1 proto static";
        platform::Ipv6WaysOut said;
        NS_CHECK(platform::LookAtIpv6RoutedOut(nl, tun, &said) == 0 && said.networks.empty());
        NS_CHECK(Ip("-6 route add 2a00::/12" + via));
        ToldLines told;
        platform::Ipv6RoutedOutWatch watch;
        std::string why;
        NS_CHECK(watch.Start(tun, platform::Ipv6HalvesAnswer::kRefused, said, told.Teller(), &why));
        const std::string reached =
            "IPv6 is not refused to 2a00::/12: another program's routes there come before "
            "the unreachable routes; IPv6 traffic there leaves outside the tunnel";
        NS_CHECK(told.Line(0) == reached);
        // Own networks, the tunnel's routes, routes behind the halves, a
        // rule after the main table's.
        NS_CHECK(Ip("addr add fd00:78::2/64 dev lkv0 nodad") && Ip("-6 route add 2a04::/16 dev lkt0") &&
                 Ip("-6 route add unreachable 2a05::/16") &&
                 Ip("-6 route add default" + via + " table 100") && Ip("-6 rule add pref 40000 lookup 100"));
        NS_CHECK(Ip("-6 route del 2a00::/12" + via));
        NS_CHECK(
            told.Line(1) ==
            "IPv6 is refused again to 2a00::/12: no route or rule of another program's leads there past the "
            "unreachable routes any more");
        const std::string outranked = platform::Ipv6OutrankedLine();
        const std::string again =
            "IPv6 is refused again by the unreachable routes: no route or rule of another program's comes "
            "before them any more";
        // Each shape, laid and taken away while watched: the probe's line,
        // then the networks'.
        struct Shape {
            const char* lay;
            const char* away;
            const char* network;
        };
        const Shape shapes[] = {
            {"-6 rule add pref 100 lookup 100", "-6 rule del pref 100", "::/0"},
            {"-6 rule add pref 100 goto 40000", "-6 rule del pref 100", "::/0"},
            {"-6 route add 8000::/1 from fd00:99::1 via fd00:77::1", "-6 route del 8000::/1 from fd00:99::1",
             "8000::/1"},
        };
        size_t at = 2;
        for (const Shape& shape : shapes) {
            for (bool laid : {true, false}) {
                const auto start = std::chrono::steady_clock::now();
                NS_CHECK(Ip(laid ? shape.lay : shape.away));
                const std::string first = told.Line(at++), second = told.Line(at++);
                const auto took = std::chrono::steady_clock::now() - start;
                if (laid)
                    NS_CHECK(first == outranked &&
                             Starts(second, "IPv6 is not refused to " + std::string(shape.network) + ": "));
                else
                    NS_CHECK(first == again &&
                             Starts(second, "IPv6 is refused again to " + std::string(shape.network) + ": "));
                NS_CHECK(took < std::chrono::seconds(1));
            }
        }
        // A rule the look cannot follow comes and goes.
        NS_CHECK(Ip("-6 rule add pref 1000 l3mdev"));
        NS_CHECK(told.Line(at++) == platform::Ipv6NotKnownLine({{1000, true}}));
        NS_CHECK(Ip("-6 rule del pref 1000"));
        NS_CHECK(Starts(told.Line(at++), "Where IPv6 leaves is known again: "));
        watch.Stop();
        NS_CHECK(!watch.IsRunning() && told.Count() == at);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
