// Where IPv6 still leaves while our two unreachable halves (::/1 and
// 8000::/1 in the main table, platform/netlink/Netlink.h) are all that
// refuses it: the networks that another program's routes and rules carry
// IPv6 from this host to, read from the kernel's routes of every table and
// the rules of the routing policy, the way the kernel's look-up goes.
//
// The look-up is followed for every destination at once: the networks of
// the routes, of the rules' destinations and of the machine's own
// addresses cut the address space into regions (Ipv6Regions.h) over which
// every answer is one, and each region is taken through the rules in their
// order. A rule takes a region's traffic when its destination holds the
// region, whatever else it selects (a source, a mark, a user, an
// interface, a port: some program's traffic matches it), and passes it on
// to the next rule unless it takes all of it. What a rule does with what
// it takes:
//   - a table's look-up: the region's longest prefix in that table. A
//     route that sends (unicast, or any kind but those below) lets it
//     leave; an unreachable, prohibit or blackhole route ends the look-up;
//     a throw route, or no route, passes it on to the next rule, as does a
//     route the rule passes by (suppress_prefixlength; for
//     suppress_ifgroup both ways, the groups of interfaces being unknown
//     here). Routes of one destination come by metric: where the lowest
//     are all routes that send, one whose next hop fails gives way to the
//     higher ones, so those count too. A route for some sources
//     (`from`) makes a subtree of its destination: traffic of those
//     sources takes it, and traffic of every other source, also traffic
//     with no bound source, passes the destination by, the routes without
//     a source there included (our halves too, where such a route sits on
//     a half), to the next wider route.
//   - a jump (goto) goes on at the first rule of its target's preference,
//     skipping every rule between (the main table's too); one whose target
//     no rule holds does nothing.
//   - an unreachable, prohibit or blackhole rule ends the look-up.
//   - a rule that looks up a VRF's table (l3mdev), or holds what this
//     parser does not know (a later kernel's selector or action), cannot
//     be followed: it is named as unread, and where IPv6 leaves past it is
//     not known.
// A look-up that passes every rule finds no route and is refused. So what
// is named may be more than leaves (a rule by mark takes only marked
// traffic), never less.
//
// A region is named when a way leads it out, not through our TUN (the
// tunnel), and it is not inside one of the machine's own networks that
// the refusal lets through by design (loopback, link-local, multicast and
// the on-link networks of its addresses no wider than a link holds:
// platform/nftables/Ipv6RejectTable.h). A region is named by its network;
// one inside a network named is not named again, and two halves named are
// their network.
//
// Outside what routes can tell: a socket bound to a device (SO_BINDTODEVICE,
// a VRF) passes by every route that is not on that device, our halves
// included, and reaches IPv6 by that device's routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "platform/nftables/Ipv6RejectTable.h"

namespace platform {

// A rule the look cannot follow.
struct Ipv6UnreadRule {
    uint32_t priority = 0;
    bool l3mdev = false;  // a VRF's table; else what it selects by or does is not known here
    friend bool operator==(const Ipv6UnreadRule&, const Ipv6UnreadRule&) = default;
};

// What the look finds: the networks IPv6 leaves to, in address order, and
// the rules past which where it leaves is not known, in their order.
struct Ipv6WaysOut {
    std::vector<Ipv6Net> networks;
    std::vector<Ipv6UnreadRule> unread;
    friend bool operator==(const Ipv6WaysOut&, const Ipv6WaysOut&) = default;
};

// The ways out of these routes and rules, for these own addresses and our
// TUN's index (0: none).
Ipv6WaysOut Ipv6WaysOutOf(const std::vector<Route6Info>& routes, const std::vector<Rule6Info>& rules,
                          const std::vector<Address6Info>& ownAddresses, int tunIndex);

// The same for the kernel's routes, rules and addresses at this moment,
// asked through nl; 0 or the negative errno of the dump that failed.
int LookAtIpv6RoutedOut(Netlink& nl, int tunIndex, Ipv6WaysOut* found);

// Networks for a line: "2a00::/12", "2a00::/12 and 2a02::/16", the first
// few and how many more.
std::string Ipv6NetworksText(const std::vector<std::string>& networks);

// What is said when IPv6 to these networks leaves outside the tunnel, at
// the connect and whenever more come.
std::string Ipv6RoutedOutLine(const std::vector<std::string>& networks);

// What is said when the look reaches rules it cannot follow.
std::string Ipv6NotKnownLine(const std::vector<Ipv6UnreadRule>& rules);

// What is said when an address of a half is sent on: another route or
// rule comes before the halves (platform/network/Ipv6RouteProbe.h).
std::string Ipv6OutrankedLine();

}  // namespace platform
