#include "platform/network/Ipv6RoutedOut.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <map>

namespace platform {

namespace {

// Networks named one by one in a line; the rest as a count.
constexpr size_t kNamedInALine = 4;

bool RefusesAll(const Rule6Info& r) {
    return !r.selective &&
           (r.action == FR_ACT_UNREACHABLE || r.action == FR_ACT_PROHIBIT || r.action == FR_ACT_BLACKHOLE);
}

// The tables the rules reach, each with the longest prefix that every rule
// reaching it passes by (-1: none passed by).
std::map<uint32_t, int> TablesReached(std::vector<Rule6Info> rules) {
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule6Info& a, const Rule6Info& b) { return a.priority < b.priority; });
    std::map<uint32_t, int> reached;
    for (const Rule6Info& r : rules) {
        if (RefusesAll(r)) break;
        if (r.action != FR_ACT_TO_TBL || r.table == RT_TABLE_UNSPEC) continue;
        // Routes out of interfaces of a group cannot be told from here:
        // none is taken as passed by.
        const int passedBy = r.suppressGroup ? -1 : r.suppressPrefix;
        auto [at, fresh] = reached.emplace(r.table, passedBy);
        if (!fresh) at->second = std::min(at->second, passedBy);
        // Our halves end every look-up that reaches them: a rule passes by
        // only routes that would send, never one that refuses.
        if (r.table == RT_TABLE_MAIN && !r.selective) break;
    }
    return reached;
}

}  // namespace

std::vector<Ipv6Net> Ipv6NetworksRoutedOut(const std::vector<Route6Info>& routes,
                                           const std::vector<Rule6Info>& rules,
                                           const std::vector<Address6Info>& ownAddresses, int tunIndex) {
    const std::map<uint32_t, int> reached = TablesReached(rules);
    const std::vector<Ipv6Net> own = Ipv6RejectReached(ownAddresses);
    std::vector<Ipv6Net> found;
    for (const Route6Info& r : routes) {
        if (r.type != RTN_UNICAST || (tunIndex != 0 && r.oif == tunIndex)) continue;
        const auto table = reached.find(r.table);
        if (table == reached.end()) continue;
        // In the main table our halves (/1) come before every wider route.
        const int passedBy = r.table == RT_TABLE_MAIN ? std::max(table->second, 1) : table->second;
        if (r.prefix <= passedBy) continue;
        const Ipv6Net n{r.destination, r.prefix};
        if (std::any_of(own.begin(), own.end(), [&](const Ipv6Net& o) { return Ipv6NetInside(n, o); }))
            continue;
        found.push_back(n);
    }
    // Widest first, so a network inside one kept is seen as such.
    std::stable_sort(found.begin(), found.end(),
                     [](const Ipv6Net& a, const Ipv6Net& b) { return a.prefix < b.prefix; });
    std::vector<Ipv6Net> networks;
    for (const Ipv6Net& n : found)
        if (std::none_of(networks.begin(), networks.end(),
                         [&](const Ipv6Net& k) { return Ipv6NetInside(n, k); }))
            networks.push_back(n);
    std::sort(networks.begin(), networks.end(), [](const Ipv6Net& a, const Ipv6Net& b) {
        return a.address != b.address ? a.address < b.address : a.prefix < b.prefix;
    });
    return networks;
}

int LookAtIpv6RoutedOut(Netlink& nl, int tunIndex, std::vector<Ipv6Net>* networks) {
    std::vector<Route6Info> routes;
    std::vector<Rule6Info> rules;
    std::vector<Address6Info> own;
    if (int rc = nl.DumpRoutes6OfEveryTable(&routes)) return rc;
    if (int rc = nl.DumpRules6(&rules)) return rc;
    if (int rc = nl.DumpAddresses6(&own)) return rc;
    *networks = Ipv6NetworksRoutedOut(routes, rules, own, tunIndex);
    return 0;
}

std::string Ipv6NetworksText(const std::vector<std::string>& networks) {
    const size_t named = networks.size() > kNamedInALine + 1 ? kNamedInALine : networks.size();
    std::string text;
    for (size_t i = 0; i < named; ++i)
        text += (i == 0 ? "" : i + 1 == networks.size() ? " and " : ", ") + networks[i];
    if (named < networks.size()) text += " and " + std::to_string(networks.size() - named) + " more";
    return text;
}

std::string Ipv6RoutedOutLine(const std::vector<std::string>& networks) {
    return "IPv6 is not refused to " + Ipv6NetworksText(networks) +
           ": another program's routes there come before the unreachable routes; IPv6 traffic there leaves "
           "outside the tunnel";
}

}  // namespace platform
