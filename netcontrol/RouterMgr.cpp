#include "netcontrol/RouterMgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "foundation/TextHelpers.h"
#include "netcontrol/GiveBackTries.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "platform/text/TerminalText.h"
#include "platform/winapi/IpHelper.h"

namespace {

// ::/1 and 8000::/1: every IPv6 address, in the two halves that outrank a
// default route.
Ipv6Network Ipv6Half(uint8_t first) {
    Ipv6Network n;
    n.address[0] = first;
    n.prefix = 1;
    return n;
}

// What the kernel answers when it has no IPv6 at all.
bool IsWithoutIpv6(int rc) { return rc == -EAFNOSUPPORT || rc == -EOPNOTSUPP; }

void SayOnStandardError(const std::string& line) { platform::WriteTerminalLine(stderr, line); }

std::optional<Ipv4Address> Parse(const char* text) { return Ipv4Address::Parse(text); }

std::optional<Ipv4Address> Parse(const wchar_t* text) {
    if (!text) return std::nullopt;
    return Ipv4Address::Parse(std::wstring(text));
}

}  // namespace

CRouterMgr::CRouterMgr() : m_lock(L"Unspecific") {}

// Changes nothing: a give-back before it counted what it could not delete
// and named it, and the next start's repair takes that. A delete now would
// come after the end's last line and make it untrue.
CRouterMgr::~CRouterMgr() = default;

INetworkSystem& CRouterMgr::System() {
    if (!m_system) m_system = CreateNetworkSystem();
    return *m_system;
}

void CRouterMgr::SetNetworkSystemForTest(std::unique_ptr<INetworkSystem> system) {
    CNamedLockGuard hold(m_lock);
    m_system = std::move(system);
}

bool CRouterMgr::IsInitialised() const { return m_initialised != 0; }

size_t CRouterMgr::RouteCount() {
    CNamedLockGuard hold(m_lock);
    return m_routes.size();
}

bool CRouterMgr::Init(const char* localNextHop, uint32_t localIfIndex, int localDirectHop,
                      const char* tapGateway, uint32_t tapIfIndex, int tapDirectHop) {
    std::optional<Ipv4Address> tap = Parse(tapGateway);
    // A bad gateway text fails like a missing next hop, after the same
    // clean-up of the routes of an earlier Init.
    return Init(tap ? Parse(localNextHop) : std::nullopt, localIfIndex, localDirectHop,
                tap.value_or(Ipv4Address()), tapIfIndex, tapDirectHop);
}

bool CRouterMgr::Init(std::optional<Ipv4Address> localNextHop, uint32_t localIfIndex, int localDirectHop,
                      Ipv4Address tapGateway, uint32_t tapIfIndex, int tapDirectHop) {
    CNamedLockGuard hold(m_lock);
    if (m_initialised) {
        DeleteAllLocked();
        m_initialised = 0;
    }
    m_acceptsAdds = false;
    if (!localNextHop) return false;
    if (localIfIndex == 0 &&
        !platform::GetInterfaceIndexByAddress(localNextHop->NetworkOrder(), &localIfIndex))
        return false;
    if (tapIfIndex == 0 && !platform::GetInterfaceIndexByAddress(tapGateway.NetworkOrder(), &tapIfIndex))
        return false;
    uint32_t localMetric = 0, tapMetric = 0;
    if (!platform::GetInterfaceMetric(localIfIndex, &localMetric) ||
        !platform::GetInterfaceMetric(tapIfIndex, &tapMetric))
        return false;
    m_localNextHop = *localNextHop;
    m_localIfIndex = localIfIndex;
    m_localDirectHop = localDirectHop;
    m_tapGateway = tapGateway;
    m_tapIfIndex = tapIfIndex;
    m_tapDirectHop = tapDirectHop;
    m_localIfMetric = localMetric;
    m_tapIfMetric = tapMetric;
    m_initialised = 1;
    m_acceptsAdds = true;
    return true;
}

bool CRouterMgr::InitW(const wchar_t* localNextHop, uint32_t localIfIndex, int localDirectHop,
                       const wchar_t* tapGateway, uint32_t tapIfIndex, int tapDirectHop) {
    std::string local = WideToAnsiString(localNextHop ? localNextHop : L"");
    std::string tap = WideToAnsiString(tapGateway ? tapGateway : L"");
    return Init(local.c_str(), localIfIndex, localDirectHop, tap.c_str(), tapIfIndex, tapDirectHop);
}

bool CRouterMgr::BuildRoute(Ipv4Address destination, bool throughTunnel, Ipv4Address mask, int metricOffset,
                            RouteValue* route) const {
    if (!m_initialised || !m_acceptsAdds || destination.IsLoopback()) return false;
    int prefix = mask.MaskPrefix();
    if (prefix < 0 || (destination.NetworkOrder() & ~mask.NetworkOrder()) != 0) return false;
    route->destination = destination;
    route->prefix = prefix;
    // A direct hop is on the link itself: the route names no gateway.
    bool directHop = (throughTunnel ? m_tapDirectHop : m_localDirectHop) != 0;
    route->gateway = directHop ? Ipv4Address() : throughTunnel ? m_tapGateway : m_localNextHop;
    route->ifIndex = throughTunnel ? m_tapIfIndex : m_localIfIndex;
    route->metric = uint32_t(metricOffset) + (throughTunnel ? m_tapIfMetric : m_localIfMetric);
    return true;
}

bool CRouterMgr::AddRoute(Ipv4Address destination, bool throughTunnel, Ipv4Address mask, int metricOffset) {
    CNamedLockGuard hold(m_lock);
    RouteValue route;
    if (!BuildRoute(destination, throughTunnel, mask, metricOffset, &route)) return false;
    if (System().AddRoute(route) != 0) return false;
    RememberRoute(route, Key{destination, mask});
    return true;
}

bool CRouterMgr::AddRoute(const char* destination, int throughTunnel, const char* mask, int metricOffset) {
    // Anything but strict dotted IPv4 is refused: a junk rule line would
    // otherwise read as 255.255.255.255.
    std::optional<Ipv4Address> d = Parse(destination), m = Parse(mask);
    return d && m && AddRoute(*d, throughTunnel != 0, *m, metricOffset);
}

int CRouterMgr::AddRoutesBatch(const CProxyModeRuleMap& rules, int throughTunnel, int metricOffset) {
    CNamedLockGuard hold(m_lock);
    std::vector<RouteValue> routes;
    routes.reserve(rules.size());
    for (const auto& [address, rule] : rules) {
        if (!rule) continue;
        // The rule's text, strictly: the file's own reading of it is lenient.
        std::optional<Ipv4Address> d = Ipv4Address::Parse(rule->addressText);
        std::optional<Ipv4Address> m = Ipv4Address::Parse(rule->maskText);
        RouteValue route;
        if (!d || !m || !BuildRoute(*d, throughTunnel != 0, *m, metricOffset, &route)) continue;
        routes.push_back(route);
    }
    if (routes.empty()) return 0;
    std::vector<int> results;
    if (System().AddRoutes(routes, &results) != 0) {
        // The socket failed mid-batch: routes whose answer was lost may be in
        // the kernel all the same. Take them out over a fresh channel, so
        // nothing of ours is left there unremembered.
        std::vector<RouteValue> unsure;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i] != 0) unsure.push_back(routes[i]);
        std::vector<int> ignored;
        CreateNetworkSystem()->DeleteRoutes(unsure, false, &ignored);
    }
    int added = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] != 0) continue;
        RememberRoute(routes[i], Key{routes[i].destination, Ipv4Address::MaskOfPrefix(routes[i].prefix)});
        ++added;
    }
    return added;
}

void CRouterMgr::AddRouteViaTunnel(const wchar_t* destination, const wchar_t* mask, int metricOffset) {
    std::optional<Ipv4Address> d = Parse(destination), m = Parse(mask);
    if (d && m && m_initialised) AddRoute(*d, true, *m, metricOffset);
}

bool CRouterMgr::HasRoute(Ipv4Address destination, Ipv4Address mask) {
    CNamedLockGuard hold(m_lock);
    return m_routes.count(Key{destination, mask}) != 0;
}

int CRouterMgr::HasRouteA(const char* destination, const char* mask) {
    std::optional<Ipv4Address> d = Parse(destination), m = Parse(mask);
    return d && m && HasRoute(*d, *m) ? 1 : 0;
}

int CRouterMgr::AddRouteA(const char* destination, const char* mask, int32_t metricOffset) {
    return AddRoute(destination, 0, mask, metricOffset) ? 1 : 0;
}

bool CRouterMgr::HasRoute(const wchar_t* destination, const wchar_t* mask) {
    std::optional<Ipv4Address> d = Parse(destination), m = Parse(mask);
    return d && m && HasRoute(*d, *m);
}

GiveBackAnswer CRouterMgr::RemoveRoute(Ipv4Address destination, Ipv4Address mask) {
    CNamedLockGuard hold(m_lock);
    GiveBackAnswer answer = GiveBackAnswer::kGone;
    int prefix = mask.MaskPrefix();
    if (prefix >= 0) {
        RouteValue route;
        route.destination = destination;
        route.prefix = prefix;
        // A direct-hop route was laid without a gateway: a delete naming one
        // would not match it.
        route.gateway = m_localDirectHop ? Ipv4Address() : m_localNextHop;
        route.ifIndex = m_localIfIndex;
        GiveBackAnswer local = DeleteAnswer(System().DeleteRoute(route, true), ESRCH);
        route.gateway = m_tapDirectHop ? Ipv4Address() : m_tapGateway;
        route.ifIndex = m_tapIfIndex;
        answer = BothAnswers(local, DeleteAnswer(System().DeleteRoute(route, true), ESRCH));
    }
    // Only what the kernel said went leaves the record.
    if (IsGone(answer)) m_routes.erase(Key{destination, mask});
    return answer;
}

void CRouterMgr::RemoveRouteA(const char* destination, const char* mask) {
    std::optional<Ipv4Address> d = Parse(destination), m = Parse(mask);
    if (d && m) RemoveRoute(*d, *m);
}

void CRouterMgr::RememberRoute(const RouteValue& route, const Key& key) {
    // The first route stays: a later identical add changed nothing.
    m_routes.emplace(key, route);
}

Ipv6Refusal CRouterMgr::RefuseIpv6(std::string* filterFailure, Ipv6RoutesSeen* routedOut) {
    CNamedLockGuard hold(m_lock);
    if (!m_initialised || !m_acceptsAdds) return Ipv6Refusal::kNotReady;
    bool ok = true, laid = true;
    for (uint8_t first : {0x00, 0x80}) {
        int rc = System().AddUnreachableRoute6(Ipv6Half(first));
        ok = (rc == 0 || IsWithoutIpv6(rc)) && ok;
        laid = rc == 0 && laid;
    }
    // Remembered even when one half failed: the delete takes what is there.
    m_ipv6Refused = true;
    if (ok && !laid) return Ipv6Refusal::kRefused;  // no IPv6 in the kernel: nothing leaves either
    // The halves stay beside the table: with them a program fails at once,
    // before a packet leaves its socket, and so falls back to IPv4 sooner.
    // A table is looked for at the give-back whatever this lay says.
    m_ipv6TableAsked = true;
    std::string failure;
    Ipv6TableLaid holds;
    const bool laidTable = System().LayIpv6RejectTable(&failure, &holds);
    if ((laidTable || holds.anothers) && !holds.leftRefused.empty()) {
        std::string networks;
        for (const std::string& n : holds.leftRefused) networks += (networks.empty() ? "" : ", ") + n;
        const bool one = holds.leftRefused.size() == 1;
        SayOnStandardError("IPv6 refusal: the own network" + std::string(one ? " " : "s ") + networks +
                           (one ? " stays" : " stay") + " refused: a network wider than /" +
                           std::to_string(platform::kWidestOwnNetwork) +
                           " is more than a link holds, and letting it through would let IPv6 leave "
                           "outside the tunnel");
    }
    if (laidTable) {
        // Said once a connect: which of the two ways holds the table.
        SayOnStandardError("IPv6 refusal: " + platform::Ipv6TableHolds(holds.owned, holds.ownerRefused));
        // Its content is looked at on a timer, and where another program can
        // change it (a `flush ruleset` of a firewall's restart) it is laid
        // again.
        std::string why;
        if (!System().WatchIpv6RejectTable(SayOnStandardError, &why))
            platform::PrintTerminalLine(stderr, "IPv6 refusal is not watched: %s", why.c_str());
        return Ipv6Refusal::kRefusedInFilter;
    }
    if (holds.anothers) {
        // That program's table goes when its socket closes, unannounced: the
        // watch tries ours on its back-off until the name is free, and says
        // when it holds. Meanwhile the routes are what refuses.
        std::string why;
        if (System().WatchIpv6RejectTable(SayOnStandardError, &why))
            failure += "; ours is laid once it is gone";
        else
            platform::PrintTerminalLine(stderr, "IPv6 refusal is not watched: %s", why.c_str());
    }
    if (filterFailure != nullptr) *filterFailure = failure;
    if (!ok) return Ipv6Refusal::kNotTaken;
    const platform::Ipv6HalvesAnswer probed =
        platform::ProbeIpv6Halves([this](const Ipv6Address& a) { return System().ProbeIpv6Route(a); });
    const Ipv6Refusal told = probed == platform::Ipv6HalvesAnswer::kRouted ? Ipv6Refusal::kOutranked
                             : probed == platform::Ipv6HalvesAnswer::kRefused
                                 ? Ipv6Refusal::kRefused
                                 : Ipv6Refusal::kRefusedElsewhere;
    // The halves refuse nothing that a narrower route takes first, a rule
    // to another table, a throw or a jump past the main table: where those
    // lead is looked at now, and again, with the probe, whenever routes or
    // rules change, for as long as the routes alone refuse.
    Ipv6RoutesSeen seen;
    seen.lookFailure = System().LookAtIpv6RoutedOut(m_tapIfIndex, &seen.found);
    if (seen.lookFailure != 0)
        platform::PrintTerminalLine(stderr,
                                    "IPv6 routes could not be checked: %s; where another program's routes "
                                    "carry IPv6 outside the tunnel is not known",
                                    std::strerror(-seen.lookFailure));
    std::string why;
    if (!System().WatchIpv6RoutedOut(probed, SayOnStandardError, &why))
        platform::PrintTerminalLine(stderr, "IPv6 routes are not watched: %s", why.c_str());
    const bool partly = told != Ipv6Refusal::kOutranked && !seen.found.networks.empty();
    if (routedOut != nullptr) *routedOut = std::move(seen);
    return partly ? Ipv6Refusal::kPartly : told;
}

GiveBackAnswer CRouterMgr::DeleteIpv4Routes() {
    CNamedLockGuard hold(m_lock);
    return DeleteIpv4RoutesLocked();
}

GiveBackAnswer CRouterMgr::RemoveIpv6Refusal() {
    CNamedLockGuard hold(m_lock);
    return RemoveIpv6RefusalLocked();
}

void CRouterMgr::DeleteAllLocked() {
    DeleteIpv4RoutesLocked();
    RemoveIpv6RefusalLocked();
}

GiveBackAnswer CRouterMgr::DeleteIpv4RoutesLocked() {
    m_acceptsAdds = false;
    return TryUntilGone([this] { return DeleteRememberedRoutes(); });
}

GiveBackAnswer CRouterMgr::DeleteRememberedRoutes() {
    if (m_routes.empty()) return GiveBackAnswer::kGone;
    std::vector<RouteValue> routes;
    routes.reserve(m_routes.size());
    for (const auto& [key, route] : m_routes) routes.push_back(route);
    std::vector<int> results;
    System().DeleteRoutes(routes, false, &results);
    // Each route by its own answer; one the channel never asked about
    // counts as refused.
    GiveBackAnswer all = GiveBackAnswer::kGone;
    size_t i = 0;
    for (auto at = m_routes.begin(); at != m_routes.end(); ++i) {
        GiveBackAnswer answer = DeleteAnswer(i < results.size() ? results[i] : -EIO, ESRCH);
        all = BothAnswers(all, answer);
        at = IsGone(answer) ? m_routes.erase(at) : std::next(at);
    }
    return all;
}

GiveBackAnswer CRouterMgr::RemoveIpv6RefusalLocked() {
    m_acceptsAdds = false;
    GiveBackAnswer halves = RemoveIpv6HalvesLocked();
    return BothAnswers(halves, RemoveIpv6TableLocked());
}

GiveBackAnswer CRouterMgr::RemoveIpv6HalvesLocked() {
    if (!m_ipv6Refused) return GiveBackAnswer::kGone;
    struct Half {
        uint8_t first;
        const char* text;
        int rc = -EIO;
        bool gone = false;
    } halves[] = {{0x00, "::/1"}, {0x80, "8000::/1"}};
    const GiveBackAnswer both = TryUntilGone([&] {
        GiveBackAnswer all = GiveBackAnswer::kGone;
        for (Half& half : halves) {
            if (half.gone) continue;
            half.rc = System().DeleteUnreachableRoute6(Ipv6Half(half.first));
            // A kernel without IPv6 holds no route of ours either.
            const GiveBackAnswer answer =
                IsWithoutIpv6(half.rc) ? GiveBackAnswer::kGone : DeleteAnswer(half.rc, ESRCH);
            half.gone = IsGone(answer);
            all = BothAnswers(all, answer);
        }
        return all;
    });
    // Said once the tries are over: what the last one left.
    for (const Half& half : halves)
        if (!half.gone)
            platform::PrintTerminalLine(
                stderr,
                "IPv6 refusal not removed: our unreachable route %s stays (%s); the next start tries again",
                half.text, std::strerror(-half.rc));
    // Both are deleted again next time: a half gone already answers "no
    // such route".
    m_ipv6Refused = !IsGone(both);
    return both;
}

GiveBackAnswer CRouterMgr::RemoveIpv6TableLocked() {
    if (!m_ipv6TableAsked) return GiveBackAnswer::kGone;
    // The watch ends first, so nothing lays the table after its removal.
    System().StopIpv6RejectTableWatch();
    std::string said;
    platform::Ipv6TableRemoval removal = platform::Ipv6TableRemoval::kStays;
    const GiveBackAnswer answer = TryUntilGone([&] {
        said.clear();
        removal = System().RemoveIpv6RejectTable(&said);
        return removal == platform::Ipv6TableRemoval::kStays ? GiveBackAnswer::kStays : GiveBackAnswer::kGone;
    });
    // A table that stays is looked for again by the next give-back.
    m_ipv6TableAsked = !IsGone(answer);
    switch (removal) {
        case platform::Ipv6TableRemoval::kGone:
            break;
        case platform::Ipv6TableRemoval::kAnothers:
            platform::PrintTerminalLine(stderr, "IPv6 refusal: %s; it is left as it is", said.c_str());
            break;
        case platform::Ipv6TableRemoval::kStays:
            platform::PrintTerminalLine(stderr, "IPv6 refusal not removed: %s; the next start tries again",
                                        said.c_str());
            break;
    }
    return answer;
}

int COrvexRouteMgr::AddRuleRoutes(const CProxyModeRuleMap& rules, int throughTunnel) {
    return AddRoutesBatch(rules, throughTunnel, 1);
}
