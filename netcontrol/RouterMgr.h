// CRouterMgr: the IPv4 routes network control adds to the kernel's main
// table, remembered so that a disconnect deletes exactly those again, and
// the refusal of IPv6 while the tunnel is up (the tunnel carries IPv4 only).
//
// Two next hops are known: the local connection's gateway (direct routes)
// and the TUN adapter's gateway (routes through the tunnel). Routes reach
// the kernel as route values through the network system, which creates
// each with our own route protocol and names it on every delete, so no
// route of another program can ever be touched. Only routes the kernel
// accepted are remembered (an identical route of ours counts as accepted).
// Addresses are typed values; the text forms parse once and call them.
//
// One lock covers each kernel call together with the route list, so the
// relay's threads (HasRouteA, AddRouteA) and the worker (Init, AddRoute,
// DeleteIpv4Routes) see the list and the kernel agree. After a delete
// every add is refused until the next Init, so bypass routes the relay asks
// for during a disconnect cannot outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NamedLock.h"
#include "netcontrol/Ipv4Address.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/ProxyModeRule.h"
#include "relay/IRouterMgr.h"

// What RefuseIpv6 did. Only kRefusedInFilter has our table laid. With
// kRefused and kRefusedElsewhere IPv6 is refused without it (by the halves,
// or another's route or rule); with kPartly it is but to some networks;
// with kNotTaken and kOutranked it is not refused; with kNotReady nothing
// was asked.
enum class Ipv6Refusal {
    kRefusedInFilter,   // our packet-filter table is laid: nothing leaves, whatever routes say
    kRefused,           // both halves laid and in force, or a kernel without IPv6
    kRefusedElsewhere,  // both halves laid; a prohibit or blackhole route or rule refuses first
    kPartly,            // both halves laid and in force, but another's routes carry IPv6 to some networks
    kNotReady,          // not initialised or emptied since: nothing was asked of the kernel
    kNotTaken,          // the kernel refused a half
    kOutranked,         // both halves laid, but the kernel sends IPv6 on (or would not say)
};

// What RefuseIpv6's look at the routes found, where the routes alone
// refuse IPv6.
struct Ipv6RoutesSeen {
    platform::Ipv6WaysOut found;
    int lookFailure = 0;  // the look's negative errno: where IPv6 leaves is not known
};

class CRouterMgr : public IRouterMgr {
public:
    CRouterMgr();
    // Touches nothing of the kernel's: what stays was counted and said by
    // the give-back, and the next start's repair takes it.
    virtual ~CRouterMgr();
    CRouterMgr(const CRouterMgr&) = delete;
    CRouterMgr& operator=(const CRouterMgr&) = delete;

    // Deletes what an earlier Init's routes left, then stores both next
    // hops. An index of 0 is looked up from the next-hop address. False on
    // an empty text, an unknown interface or a failed metric query.
    virtual bool Init(const char* localNextHop, uint32_t localIfIndex, int localDirectHop,
                      const char* tapGateway, uint32_t tapIfIndex, int tapDirectHop);
    virtual bool InitW(const wchar_t* localNextHop, uint32_t localIfIndex, int localDirectHop,
                       const wchar_t* tapGateway, uint32_t tapIfIndex, int tapDirectHop);
    // The typed form; no local next hop (none known) fails as an empty text.
    bool Init(std::optional<Ipv4Address> localNextHop, uint32_t localIfIndex, int localDirectHop,
              Ipv4Address tapGateway, uint32_t tapIfIndex, int tapDirectHop);

    // Contiguous mask, no host bits set; false when refused, not
    // initialised, loopback, or the kernel refused.
    bool AddRoute(Ipv4Address destination, bool throughTunnel, Ipv4Address mask, int metricOffset);
    bool HasRoute(Ipv4Address destination, Ipv4Address mask);
    // Deletes our route to destination/mask through either next hop, at any
    // metric, also one this manager never added, and forgets it once the
    // kernel answered both deletes with done or "no such route" (kGone). A
    // refused delete leaves the route remembered: the give-back deletes it
    // again and counts it.
    GiveBackAnswer RemoveRoute(Ipv4Address destination, Ipv4Address mask);

    // Text forms: strict dotted IPv4, anything else is refused.
    bool AddRoute(const char* destination, int throughTunnel, const char* mask, int metricOffset);
    void AddRouteViaTunnel(const wchar_t* destination, const wchar_t* mask, int metricOffset);

    // IRouterMgr: what the relay calls once registered.
    int HasRouteA(const char* destination, const char* mask) override;
    int AddRouteA(const char* destination, const char* mask, int32_t metricOffset) override;

    bool HasRoute(const wchar_t* destination, const wchar_t* mask);
    void RemoveRouteA(const char* destination, const char* mask);

    // IPv6 outside the machine's own networks is refused at once (two
    // unreachable halves, less specific than link-local and on-link
    // prefixes, ahead of another program's routes to the same halves at a
    // higher metric), so programs fall back to IPv4 through the tunnel
    // instead of leaving in the clear. Then, where the kernel has IPv6, our
    // packet-filter table rejects every IPv6 packet beside the tunnel
    // whatever route or rule chose its way, also one laid later
    // (kRefusedInFilter). It holds nf_tables' owner flag, so no other
    // program can change it; where the kernel refuses the flag it is laid
    // without, and laid again when another program takes it away. Which of
    // the two holds, and each lay again, is said on standard error. Without
    // the table (*filterFailure says why) the halves are all there is: one
    // address of each half is asked about as traffic asks
    // (platform/network/Ipv6RouteProbe.h: its source chosen, source rules
    // included): a route or rule that sends it on anyway (the same halves
    // at the same metric laid earlier, a more specific route, a rule to a
    // table of another's) makes it kOutranked; one that refuses it
    // otherwise (prohibit, blackhole) kRefusedElsewhere. Two addresses say
    // nothing of the rest: the networks that another program's routes and
    // rules carry IPv6 to past the halves, outside the tunnel, are looked
    // at in the kernel's routes and rules the way its look-up goes
    // (platform/network/Ipv6RoutedOut.h) and go to *routedOut (kPartly when
    // the probes found IPv6 refused), with the rules the look cannot follow
    // and a look that failed; from then on until the table holds or the
    // give-back, the same look and probe run on every change of IPv6
    // routes and rules, and what opens or closes is said on standard
    // error. Kept until RemoveIpv6Refusal, which leaves other programs'
    // routes and tables as they are.
    Ipv6Refusal RefuseIpv6(std::string* filterFailure = nullptr, Ipv6RoutesSeen* routedOut = nullptr);

    // Deletes every remembered IPv4 route; kGone when none stays (also when
    // there was none). Adds are refused afterwards until the next Init. The
    // IPv6 refusal stays: a give-back removes it last, once the IPv4 routes,
    // the TUN's address and the resolver file are back, so IPv6 never
    // leaves meanwhile. A route whose delete the kernel did not answer with
    // done or "no such route" is deleted again, a few times (GiveBackTries.h),
    // and stays remembered when it still stays, for the next delete.
    GiveBackAnswer DeleteIpv4Routes();
    // Gives back the IPv6 refusal: its routes, then the table's watch, then
    // the table, which is looked for whatever its lay said (what the kernel
    // shows decides). kGone when nothing of ours stays. A half or the table
    // the kernel refused to delete (or did not answer for) is tried again a
    // few times (GiveBackTries.h); what still stays is remembered, for the
    // next give-back, and said on standard error once the tries are over,
    // as is a table of our name that another program owns.
    GiveBackAnswer RemoveIpv6Refusal();

    bool IsInitialised() const;
    size_t RouteCount();

    // Tests: the network system in place of the kernel's, before first use.
    void SetNetworkSystemForTest(std::unique_ptr<INetworkSystem> system);

protected:
    // Adds many routes with one lock and batched kernel requests; returns
    // how many were accepted and remembered.
    int AddRoutesBatch(const CProxyModeRuleMap& rules, int throughTunnel, int metricOffset);

private:
    struct Key {
        Ipv4Address destination, mask;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    bool BuildRoute(Ipv4Address destination, bool throughTunnel, Ipv4Address mask, int metricOffset,
                    RouteValue* route) const;
    void RememberRoute(const RouteValue& route, const Key& key);
    void DeleteAllLocked();
    GiveBackAnswer DeleteIpv4RoutesLocked();
    // One delete of each remembered route (DeleteIpv4RoutesLocked tries
    // again what stays).
    GiveBackAnswer DeleteRememberedRoutes();
    GiveBackAnswer RemoveIpv6RefusalLocked();
    GiveBackAnswer RemoveIpv6HalvesLocked();
    GiveBackAnswer RemoveIpv6TableLocked();
    INetworkSystem& System();

    std::atomic<int> m_initialised{0};  // read without the lock by the wide-text adds
    bool m_acceptsAdds = false;         // opened by Init, closed by any delete
    int m_localDirectHop = 0;
    int m_tapDirectHop = 0;
    Ipv4Address m_localNextHop;
    Ipv4Address m_tapGateway;
    uint32_t m_localIfIndex = 0;
    uint32_t m_tapIfIndex = 0;
    uint32_t m_localIfMetric = 0;
    uint32_t m_tapIfMetric = 0;
    std::map<Key, RouteValue> m_routes;
    bool m_ipv6Refused = false;     // the halves were asked for, and not all are known gone since
    bool m_ipv6TableAsked = false;  // a lay was asked for: the give-back looks for the table
    CNamedLock m_lock;
    std::unique_ptr<INetworkSystem> m_system;  // opened on first use under the lock
};

class COrvexRouteMgr : public CRouterMgr {
public:
    COrvexRouteMgr() = default;
    ~COrvexRouteMgr() override = default;

    // One route per rule (address text, mask text, metric offset 1), in map
    // order; returns how many were added.
    int AddRuleRoutes(const CProxyModeRuleMap& rules, int throughTunnel);
};
