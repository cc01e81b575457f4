#include "platform/network/Ipv6RoutedOut.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/network/Ipv6Regions.h"

namespace platform {

namespace {

// Networks named one by one in a line; the rest as a count.
constexpr size_t kNamedInALine = 4;

// What a route does with the look-up that ends at it.
enum class Way : uint8_t {
    kOut,      // sends the traffic on, outside the tunnel
    kStays,    // delivers it here, or sends it into the tunnel
    kOn,       // passes the look-up on to the next rule (throw)
    kRefused,  // unreachable, prohibit, blackhole
};

Way WayOf(const Route6Info& r, int tunIndex) {
    switch (r.type) {
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
        case RTN_BLACKHOLE:
            return Way::kRefused;
        case RTN_THROW:
            return Way::kOn;
        case RTN_LOCAL:
        case RTN_ANYCAST:
            return Way::kStays;
        default:
            return tunIndex != 0 && r.oif == tunIndex ? Way::kStays : Way::kOut;
    }
}

// A route where the look-up meets it: the region network of its
// destination, its table and source network.
struct Placed {
    size_t network;
    uint32_t table;
    Ipv6Net source;
    uint32_t metric;
    Way way;
    auto Key() const { return std::tie(network, table, source.address, source.prefix, metric); }
};

// How a table's look-up ends for a region's traffic: some of it may leave,
// some may go on to the next rule; the rest is refused or stays.
struct Ends {
    bool out = false;
    bool on = false;
};

bool Before(const Ipv6Net& a, const Ipv6Net& b) {
    return a.address != b.address ? a.address < b.address : a.prefix < b.prefix;
}

// The network of which a and b are the two halves.
bool Halves(const Ipv6Net& a, const Ipv6Net& b) {
    if (a.prefix != b.prefix || a.prefix == 0 || a.address == b.address) return false;
    const Ipv6Net up{a.address, a.prefix - 1};
    return Ipv6Masked(up) == Ipv6Masked(Ipv6Net{b.address, b.prefix - 1});
}

// Networks none of which holds another, in address order, with two halves
// of a network made that network, as often as it goes.
std::vector<Ipv6Net> Joined(std::vector<Ipv6Net> networks) {
    std::sort(networks.begin(), networks.end(), Before);
    std::vector<Ipv6Net> joined;
    for (const Ipv6Net& n : networks) {
        joined.push_back(n);
        while (joined.size() >= 2 && Halves(joined[joined.size() - 2], joined.back())) {
            joined.pop_back();
            joined.back() = Ipv6Masked(Ipv6Net{joined.back().address, joined.back().prefix - 1});
        }
    }
    return joined;
}

class Look {
public:
    Look(const std::vector<Route6Info>& routes, std::vector<Rule6Info> rules,
         const std::vector<Address6Info>& ownAddresses, int tunIndex)
        : m_rules(std::move(rules)),
          m_ownNetworks(Ipv6RejectReached(ownAddresses)),
          m_regions(Networks(routes, m_rules, m_ownNetworks)) {
        std::stable_sort(m_rules.begin(), m_rules.end(),
                         [](const Rule6Info& a, const Rule6Info& b) { return a.priority < b.priority; });
        for (const Route6Info& r : routes)
            m_routes.push_back(Placed{m_regions.Find(Ipv6Net{r.destination, r.prefix}), r.table,
                                      Ipv6Masked(Ipv6Net{r.source, r.sourcePrefix}), r.metric,
                                      WayOf(r, tunIndex)});
        std::sort(m_routes.begin(), m_routes.end(),
                  [](const Placed& a, const Placed& b) { return a.Key() < b.Key(); });
        for (size_t i = 0; i < m_rules.size(); ++i) {
            // A jump goes on at the first rule of its target's preference.
            size_t at = i + 1;
            while (at < m_rules.size() && m_rules[at].priority < m_rules[i].target) ++at;
            m_targets.push_back(at);
        }
        m_own.assign(m_regions.Count(), false);
        for (const Ipv6Net& n : m_ownNetworks) m_own[m_regions.Find(n)] = true;
    }

    Ipv6WaysOut Run() {
        std::vector<bool> named(m_regions.Count(), false), inNamed(m_regions.Count(), false);
        std::set<size_t> unread;
        std::vector<Ipv6Net> networks;
        // A network comes after every network around it.
        for (size_t k = 0; k < m_regions.Count(); ++k) {
            const size_t parent = m_regions.Parent(k);
            if (parent != Ipv6Regions::kNone) {
                m_own[k] = m_own[k] || m_own[parent];
                inNamed[k] = named[parent] || inNamed[parent];
            }
            if (m_regions.Empty(k) || m_own[k] || !Leaves(k, &unread)) continue;
            named[k] = true;
            if (!inNamed[k]) networks.push_back(m_regions.Network(k));
        }
        Ipv6WaysOut found;
        found.networks = Joined(std::move(networks));
        for (size_t i : unread) {
            const Ipv6UnreadRule rule{m_rules[i].priority, m_rules[i].l3mdev};
            if (found.unread.empty() || !(found.unread.back() == rule)) found.unread.push_back(rule);
        }
        return found;
    }

private:
    static std::vector<Ipv6Net> Networks(const std::vector<Route6Info>& routes,
                                         const std::vector<Rule6Info>& rules, std::vector<Ipv6Net> networks) {
        for (const Route6Info& r : routes) networks.push_back(Ipv6Net{r.destination, r.prefix});
        for (const Rule6Info& r : rules) networks.push_back(Ipv6Net{r.destination, r.destinationPrefix});
        return networks;
    }

    // Whether some of the traffic to region k leaves outside the tunnel;
    // rules it reaches that cannot be followed go to *unread.
    bool Leaves(size_t k, std::set<size_t>* unread) const {
        std::vector<bool> reached(m_rules.size() + 1, false);
        reached[0] = true;
        bool out = false;
        for (size_t i = 0; i < m_rules.size(); ++i) {
            if (!reached[i]) continue;
            const Rule6Info& rule = m_rules[i];
            bool some = false, all = false;
            Takes(rule, k, &some, &all);
            if (!all) reached[i + 1] = true;
            if (!some) continue;
            if (rule.unknown || rule.l3mdev) unread->insert(i);
            if (rule.l3mdev) continue;
            switch (rule.action) {
                case FR_ACT_TO_TBL: {
                    const Ends ends =
                        LookUp(k, rule.table == RT_TABLE_UNSPEC ? RT_TABLE_MAIN : rule.table, rule);
                    out = out || ends.out;
                    if (ends.on) reached[i + 1] = true;
                    break;
                }
                case FR_ACT_GOTO:
                    reached[rule.unresolved ? i + 1 : m_targets[i]] = true;
                    break;
                case FR_ACT_UNREACHABLE:
                case FR_ACT_PROHIBIT:
                case FR_ACT_BLACKHOLE:
                    break;
                case FR_ACT_NOP:
                    reached[i + 1] = true;
                    break;
                default:
                    unread->insert(i);
                    reached[i + 1] = true;
                    break;
            }
        }
        return out;
    }

    // Whether the rule takes some (and all) of the traffic to region k.
    void Takes(const Rule6Info& rule, size_t k, bool* some, bool* all) const {
        const bool to =
            rule.destinationPrefix == 0 ||
            Ipv6NetInside(m_regions.Network(k), Ipv6Net{rule.destination, rule.destinationPrefix});
        // What it selects by but not read here may be a selector too.
        const bool selective = rule.selective || rule.unknown;
        if (!rule.inverted) {
            *some = to;
            *all = to && !selective;
        } else {
            *some = !to || selective;
            *all = !to;
        }
    }

    // The look-up of region k in a table, for a rule's traffic.
    Ends LookUp(size_t k, uint32_t table, const Rule6Info& rule) const {
        Ends ends;
        for (size_t n = k; n != Ipv6Regions::kNone; n = m_regions.Parent(n)) {
            auto first =
                std::lower_bound(m_routes.begin(), m_routes.end(), std::make_pair(n, table),
                                 [](const Placed& p, const std::pair<size_t, uint32_t>& at) {
                                     return std::tie(p.network, p.table) < std::tie(at.first, at.second);
                                 });
            auto last = first;
            while (last != m_routes.end() && last->network == n && last->table == table) ++last;
            if (first == last) continue;
            // Routes without a source come first: a route for some sources
            // last means a subtree, which traffic of other sources passes by
            // to the next wider route.
            if (std::prev(last)->source.prefix == 0) {
                Meet(first, last, m_regions.Network(n).prefix, rule, &ends);
                return ends;
            }
            for (auto from = first; from != last;) {
                auto to = from;
                while (to != last && to->source == from->source) ++to;
                if (from->source.prefix != 0) Meet(from, to, m_regions.Network(n).prefix, rule, &ends);
                from = to;
            }
        }
        ends.on = true;  // no route: the next rule
        return ends;
    }

    // The routes of one destination and source, by metric, meet the
    // look-up: the lowest, and where those all send (and so may all fail
    // their next hop), the higher ones too.
    template <typename At>
    static void Meet(At first, At last, int prefix, const Rule6Info& rule, Ends* ends) {
        At end = first;
        while (end != last && end->metric == first->metric) ++end;
        if (std::all_of(first, end, [](const Placed& p) { return p.way == Way::kOut; })) end = last;
        for (At p = first; p != end; ++p) {
            if (p->way == Way::kRefused) continue;
            // A route that does not refuse is passed by when the rule says so.
            if (p->way == Way::kOn || prefix <= rule.suppressPrefix) {
                ends->on = true;
                continue;
            }
            if (rule.suppressGroup) ends->on = true;
            if (p->way == Way::kOut) ends->out = true;
        }
    }

    std::vector<Rule6Info> m_rules;  // in the kernel's order
    std::vector<Ipv6Net> m_ownNetworks;
    Ipv6Regions m_regions;
    std::vector<Placed> m_routes;   // by region network, table, source and metric
    std::vector<size_t> m_targets;  // each jump's rule to go on at
    std::vector<bool> m_own;        // a region inside the machine's own networks
};

}  // namespace

Ipv6WaysOut Ipv6WaysOutOf(const std::vector<Route6Info>& routes, const std::vector<Rule6Info>& rules,
                          const std::vector<Address6Info>& ownAddresses, int tunIndex) {
    return Look(routes, rules, ownAddresses, tunIndex).Run();
}

int LookAtIpv6RoutedOut(Netlink& nl, int tunIndex, Ipv6WaysOut* found) {
    std::vector<Route6Info> routes;
    std::vector<Rule6Info> rules;
    std::vector<Address6Info> own;
    if (int rc = nl.DumpRoutes6OfEveryTable(&routes)) return rc;
    if (int rc = nl.DumpRules6(&rules)) return rc;
    if (int rc = nl.DumpAddresses6(&own)) return rc;
    *found = Ipv6WaysOutOf(routes, rules, own, tunIndex);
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

std::string Ipv6NotKnownLine(const std::vector<Ipv6UnreadRule>& rules) {
    std::vector<std::string> items;
    for (const Ipv6UnreadRule& r : rules)
        items.push_back(std::to_string(r.priority) +
                        (r.l3mdev ? " (a VRF's table)" : " (a selector or action not read here)"));
    return std::string("IPv6 may not be refused: where IPv6 leaves is not known past the rule") +
           (rules.size() == 1 ? "" : "s") + " of preference " + Ipv6NetworksText(items) +
           "; IPv6 traffic may leave outside the tunnel";
}

std::string Ipv6OutrankedLine() {
    return "IPv6 is not refused: another route or rule comes before the unreachable routes; IPv6 traffic "
           "leaves outside the tunnel";
}

}  // namespace platform
