// Where IPv6 still leaves while our two unreachable halves (::/1 and
// 8000::/1 in the main table, platform/netlink/Netlink.h) are all that
// refuses it: the networks that another program's routes carry IPv6 from
// this host to, read from the kernel's routes of every table and the rules
// of the routing policy.
//
// The rules are taken in their order. A look-up in the main table ends at
// our halves for every address (a rule's suppress_prefixlength passes by
// routes that send, never one that refuses), so a rule that takes all
// traffic to the main table is the last one reached; one that refuses all
// traffic (unreachable, prohibit, blackhole) is too. Every table an
// earlier rule looks up is reached, whatever traffic that rule selects (a
// source, a mark, a user: some program's traffic matches it), and a jump
// skips no rule here, so what is named may be more than leaves, never
// less. In the main table, only routes narrower than the halves come
// before them; in another table, any route its rules do not all pass by.
//
// A network is named when a unicast route leads to it, not through our
// TUN (the tunnel), and it is not one of the machine's own networks that
// the refusal lets through by design (loopback, link-local, multicast and
// the on-link networks of its addresses no wider than a link holds:
// platform/nftables/Ipv6RejectTable.h). Routes inside a network named are
// not named again. The halves laid earlier by another program at our own
// metric are no narrower route: Ipv6RouteProbe.h tells them.
#pragma once

#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "platform/nftables/Ipv6RejectTable.h"

namespace platform {

// The networks these routes and rules carry IPv6 to, for these own
// addresses and our TUN's index (0: none), in address order.
std::vector<Ipv6Net> Ipv6NetworksRoutedOut(const std::vector<Route6Info>& routes,
                                           const std::vector<Rule6Info>& rules,
                                           const std::vector<Address6Info>& ownAddresses, int tunIndex);

// The same for the kernel's routes, rules and addresses at this moment,
// asked through nl; 0 or the negative errno of the dump that failed.
int LookAtIpv6RoutedOut(Netlink& nl, int tunIndex, std::vector<Ipv6Net>* networks);

// Networks for a line: "2a00::/12", "2a00::/12 and 2a02::/16", the first
// few and how many more.
std::string Ipv6NetworksText(const std::vector<std::string>& networks);

// What is said when IPv6 to these networks leaves outside the tunnel, at
// the connect and whenever more come.
std::string Ipv6RoutedOutLine(const std::vector<std::string>& networks);

}  // namespace platform
