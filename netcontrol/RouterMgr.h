// CRouterMgr: the IPv4 routes network control adds to the kernel's main
// table, remembered so that a disconnect deletes exactly those again.
//
// Two next hops are known: the local connection's gateway (direct routes)
// and the TUN adapter's gateway (routes through the tunnel). Every route is
// created with our own route protocol and every delete names it, so no
// route of another program can ever be touched. Only routes the kernel
// accepted are remembered (an identical route of ours counts as accepted).
//
// One lock covers each kernel call together with the route list, so the
// relay's threads (HasRouteA, AddRouteA) and the worker (Init, AddRoute,
// DeleteAllRoutes) see the list and the kernel agree. After DeleteAllRoutes
// every add is refused until the next Init, so bypass routes the relay asks
// for during a disconnect cannot outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/NamedLock.h"
#include "netcontrol/ProxyModeRule.h"
#include "platform/IpHelper.h"
#include "relay/IRouterMgr.h"

class CRouterMgr : public IRouterMgr {
public:
    CRouterMgr();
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

    // destination/mask dotted IPv4 (contiguous mask, no host bits set);
    // false when refused, not initialised, loopback, or the kernel refused.
    bool AddRoute(const char* destination, int throughTunnel, const char* mask, int metricOffset);
    void AddRouteViaTunnel(const wchar_t* destination, const wchar_t* mask, int metricOffset);
    void AddRouteDirect(const wchar_t* destination, const wchar_t* mask, int metricOffset);

    // IRouterMgr: what the relay calls once registered.
    int HasRouteA(const char* destination, const char* mask) override;
    int AddRouteA(const char* destination, const char* mask, int32_t metricOffset) override;

    bool HasRoute(const wchar_t* destination, const wchar_t* mask);
    void RemoveRouteA(const char* destination, const char* mask);
    void RemoveRoute(const wchar_t* destination, const wchar_t* mask);

    // Deletes every remembered route; false when none was remembered.
    // Adds are refused afterwards until the next Init.
    bool DeleteAllRoutes();

    bool IsInitialised() const;
    size_t RouteCount();

protected:
    // Adds many routes with one lock and batched kernel requests; returns
    // how many were accepted and remembered.
    int AddRoutesBatch(const CProxyModeRuleMap& rules, int throughTunnel, int metricOffset);

private:
    bool BuildRow(const char* destination, int throughTunnel, const char* mask, int metricOffset,
                  MIB_IPFORWARDROW* row) const;
    void RememberRoute(const MIB_IPFORWARDROW& row, const std::string& key);
    void ForgetRoute(const std::string& key);
    bool DeleteAllLocked();

    std::atomic<int> m_initialised{0};  // read without the lock by the wide-text adds
    int m_adding = 0;  // 0 between DeleteAllRoutes and the next Init
    int m_localDirectHop = 0;
    int m_tapDirectHop = 0;
    std::string m_localNextHop;
    std::string m_tapGateway;
    uint32_t m_localIfIndex = 0;
    uint32_t m_tapIfIndex = 0;
    uint32_t m_localIfMetric = 0;
    uint32_t m_tapIfMetric = 0;
    std::map<std::string, MIB_IPFORWARDROW> m_routes;  // key: destination text + mask text
    CNamedLock m_lock;
    platform::Netlink* m_netlink = nullptr;  // owned; opened on first use under the lock
};

class COrvexRouteMgr : public CRouterMgr {
public:
    COrvexRouteMgr() = default;
    ~COrvexRouteMgr() override = default;

    // One route per rule (address text, mask text, metric offset 1), in map
    // order; returns how many were added.
    int AddRuleRoutes(const CProxyModeRuleMap& rules, int throughTunnel);
};
