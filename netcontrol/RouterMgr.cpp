#include "netcontrol/RouterMgr.h"

#include <arpa/inet.h>

#include <vector>

#include "foundation/TextHelpers.h"
#include "netcontrol/IpHelperWrappers.h"
#include "platform/Netlink.h"

namespace {

bool Empty(const char* text) {
    return !text || !*text;
}

}  // namespace

CRouterMgr::CRouterMgr() : m_lock(L"Unspecific") {}

CRouterMgr::~CRouterMgr() {
    {
        CNamedLockGuard hold(m_lock);
        if (m_initialised) DeleteAllLocked();
        m_initialised = 0;
    }
    delete m_netlink;
}

bool CRouterMgr::IsInitialised() const {
    return m_initialised != 0;
}

size_t CRouterMgr::RouteCount() {
    CNamedLockGuard hold(m_lock);
    return m_routes.size();
}

bool CRouterMgr::Init(const char* localNextHop, uint32_t localIfIndex, int localDirectHop,
                      const char* tapGateway, uint32_t tapIfIndex, int tapDirectHop) {
    CNamedLockGuard hold(m_lock);
    if (m_initialised) {
        DeleteAllLocked();
        m_initialised = 0;
    }
    m_adding = 0;
    if (Empty(localNextHop) || Empty(tapGateway)) return false;
    if (localIfIndex == 0 && !GetInterfaceIndexByAddress(localNextHop, &localIfIndex)) return false;
    if (tapIfIndex == 0 && !GetInterfaceIndexByAddress(tapGateway, &tapIfIndex)) return false;
    uint32_t localMetric = 0, tapMetric = 0;
    if (!GetInterfaceMetric(localIfIndex, &localMetric) || !GetInterfaceMetric(tapIfIndex, &tapMetric))
        return false;
    m_localNextHop = localNextHop;
    m_localIfIndex = localIfIndex;
    m_localDirectHop = localDirectHop;
    m_tapGateway = tapGateway;
    m_tapIfIndex = tapIfIndex;
    m_tapDirectHop = tapDirectHop;
    m_localIfMetric = localMetric;
    m_tapIfMetric = tapMetric;
    m_initialised = 1;
    m_adding = 1;
    return true;
}

bool CRouterMgr::InitW(const wchar_t* localNextHop, uint32_t localIfIndex, int localDirectHop,
                       const wchar_t* tapGateway, uint32_t tapIfIndex, int tapDirectHop) {
    std::string local = WideToAnsiString(localNextHop ? localNextHop : L"");
    std::string tap = WideToAnsiString(tapGateway ? tapGateway : L"");
    return Init(local.c_str(), localIfIndex, localDirectHop, tap.c_str(), tapIfIndex, tapDirectHop);
}

bool CRouterMgr::BuildRow(const char* destination, int throughTunnel, const char* mask,
                          int metricOffset, MIB_IPFORWARDROW* row) const {
    if (Empty(destination) || Empty(mask) || !m_initialised || !m_adding) return false;
    uint32_t d, m, hop;
    // Anything but strict dotted IPv4 (a junk rule line would otherwise
    // read as 255.255.255.255) and non-contiguous masks are refused.
    if (!ParseDottedIPv4(destination, &d) || !ParseDottedIPv4(mask, &m)) return false;
    if ((ntohl(d) >> 24) == 127) return false;
    if (platform::MaskToPrefix(m) < 0 || (d & ~m) != 0) return false;
    const std::string& nextHop = throughTunnel ? m_tapGateway : m_localNextHop;
    if (!ParseDottedIPv4(nextHop.c_str(), &hop)) return false;
    *row = MIB_IPFORWARDROW{};
    row->dwForwardDest = d;
    row->dwForwardMask = m;
    row->dwForwardNextHop = hop;
    row->dwForwardIfIndex = throughTunnel ? m_tapIfIndex : m_localIfIndex;
    row->dwForwardType = (throughTunnel ? m_tapDirectHop : m_localDirectHop) ? 3 : 4;
    row->dwForwardProto = 3;
    row->dwForwardMetric1 =
        (uint32_t)metricOffset + (throughTunnel ? m_tapIfMetric : m_localIfMetric);
    return true;
}

bool CRouterMgr::AddRoute(const char* destination, int throughTunnel, const char* mask,
                          int metricOffset) {
    CNamedLockGuard hold(m_lock);
    MIB_IPFORWARDROW row;
    if (!BuildRow(destination, throughTunnel, mask, metricOffset, &row)) return false;
    if (!m_netlink) m_netlink = new platform::Netlink();
    if (m_netlink->AddRoute(platform::RouteFromRow(row)) != 0) return false;
    RememberRoute(row, std::string(destination) + mask);
    return true;
}

int CRouterMgr::AddRoutesBatch(const CProxyModeRuleMap& rules, int throughTunnel,
                               int metricOffset) {
    CNamedLockGuard hold(m_lock);
    std::vector<platform::RouteInfo> routes;
    std::vector<MIB_IPFORWARDROW> rows;
    std::vector<const CProxyModeRule*> sources;
    routes.reserve(rules.size());
    rows.reserve(rules.size());
    sources.reserve(rules.size());
    for (const auto& [address, rule] : rules) {
        MIB_IPFORWARDROW row;
        if (!rule || !BuildRow(rule->addressText.c_str(), throughTunnel, rule->maskText.c_str(),
                               metricOffset, &row))
            continue;
        rows.push_back(row);
        routes.push_back(platform::RouteFromRow(row));
        sources.push_back(rule.get());
    }
    if (routes.empty()) return 0;
    if (!m_netlink) m_netlink = new platform::Netlink();
    std::vector<int> results;
    if (m_netlink->AddRoutes(routes, &results) != 0) {
        // The socket failed mid-batch: routes whose answer was lost may be in
        // the kernel all the same. Take them out, so nothing of ours is left
        // there unremembered.
        std::vector<platform::RouteRequest> unsure;
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i] != 0) unsure.push_back(platform::RouteRequest{routes[i], true});
        std::vector<int> ignored;
        platform::Netlink().DeleteRoutes(unsure, &ignored);
    }
    int added = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] != 0) continue;
        RememberRoute(rows[i], sources[i]->addressText + sources[i]->maskText);
        ++added;
    }
    return added;
}

void CRouterMgr::AddRouteViaTunnel(const wchar_t* destination, const wchar_t* mask, int metricOffset) {
    if (!destination || !*destination || !mask || !*mask || !m_initialised) return;
    AddRoute(WideToAnsiString(destination).c_str(), 1, WideToAnsiString(mask).c_str(), metricOffset);
}

void CRouterMgr::AddRouteDirect(const wchar_t* destination, const wchar_t* mask, int metricOffset) {
    if (!destination || !*destination || !mask || !*mask || !m_initialised) return;
    AddRoute(WideToAnsiString(destination).c_str(), 0, WideToAnsiString(mask).c_str(), metricOffset);
}

int CRouterMgr::HasRouteA(const char* destination, const char* mask) {
    if (Empty(destination) || Empty(mask)) return 0;
    CNamedLockGuard hold(m_lock);
    return m_routes.count(std::string(destination) + mask) ? 1 : 0;
}

int CRouterMgr::AddRouteA(const char* destination, const char* mask, int32_t metricOffset) {
    return AddRoute(destination, 0, mask, metricOffset) ? 1 : 0;
}

bool CRouterMgr::HasRoute(const wchar_t* destination, const wchar_t* mask) {
    if (!destination || !*destination || !mask || !*mask) return false;
    return HasRouteA(WideToAnsiString(destination).c_str(), WideToAnsiString(mask).c_str()) != 0;
}

void CRouterMgr::RemoveRouteA(const char* destination, const char* mask) {
    CNamedLockGuard hold(m_lock);
    // A direct-hop route was laid without a gateway: a delete naming one
    // would not match it.
    DeleteForwardEntry(destination, mask, m_localDirectHop ? "" : m_localNextHop.c_str(), m_localIfIndex);
    DeleteForwardEntry(destination, mask, m_tapDirectHop ? "" : m_tapGateway.c_str(), m_tapIfIndex);
    if (!Empty(destination) && mask) ForgetRoute(std::string(destination) + mask);
}

void CRouterMgr::RemoveRoute(const wchar_t* destination, const wchar_t* mask) {
    RemoveRouteA(WideToAnsiString(destination ? destination : L"").c_str(),
                 WideToAnsiString(mask ? mask : L"").c_str());
}

void CRouterMgr::RememberRoute(const MIB_IPFORWARDROW& row, const std::string& key) {
    // The first row stays: a later identical add changed nothing.
    m_routes.emplace(key, row);
}

void CRouterMgr::ForgetRoute(const std::string& key) {
    m_routes.erase(key);
}

bool CRouterMgr::DeleteAllRoutes() {
    CNamedLockGuard hold(m_lock);
    return DeleteAllLocked();
}

bool CRouterMgr::DeleteAllLocked() {
    m_adding = 0;
    if (m_routes.empty()) return false;
    std::vector<platform::RouteRequest> requests;
    requests.reserve(m_routes.size());
    for (const auto& [key, row] : m_routes)
        requests.push_back(platform::RouteRequest{platform::RouteFromRow(row), true});
    if (!m_netlink) m_netlink = new platform::Netlink();
    std::vector<int> results;
    m_netlink->DeleteRoutes(requests, &results);
    m_routes.clear();
    return true;
}

int COrvexRouteMgr::AddRuleRoutes(const CProxyModeRuleMap& rules, int throughTunnel) {
    return AddRoutesBatch(rules, throughTunnel, 1);
}
