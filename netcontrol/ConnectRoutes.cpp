// The routes and DNS servers a connect lays, inside its steps under the
// disconnect lock: the TUN's DNS servers (the way recorded first), the route manager's start on the
// machine's interface and ours, and host routes: the node and its exit
// address, the DNS servers (direct or through the tunnel by the mode's DNS
// route kind and the preset's proxify switches) and the user's own routes.
#include "netcontrol/ConnectionController.h"

#include <optional>
#include <vector>

#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/TunnelAddresses.h"
#include "node/LocalHosts.h"

namespace {

constexpr Ipv4Address kHostMask = Ipv4Address::MaskOfPrefix(32);

}  // namespace

void CConnectionController::ApplyDnsToTapAdapter(const OurTun& tun) {
    const DnsPresetRecord* d = CDNSManager::GetInstance()->GetCurrentDNS();
    if (d == nullptr) return;
    // The way is chosen once and recorded before anything is set: the
    // give-back takes it, whatever answers by then.
    const dnsconfig::Way way = m_system->ChooseDnsWay(tun);
    m_record.SetDnsWay(way);
    m_record.MarkLaid(way.kind == dnsconfig::Way::kResolvectl ? kLaidResolvectl : kLaidResolver);
    m_system->SetDnsServers(way, d->primary, d->secondary);
}

bool CConnectionController::InitRouteManager() {
    const NetworkSettings& s = Net();
    return m_routeMgr.Init(Ipv4Address::Parse(s.local_connection_shortest_r_nexthop),
                           uint32_t(s.local_connection_shortest_r_ifindex),
                           s.local_connection_shortest_r_directhop, tunnel::kGateway,
                           uint32_t(s.tap_connection_index), 0);
}

bool CConnectionController::HasHostRoute(const std::wstring& address) {
    std::optional<Ipv4Address> a = Ipv4Address::Parse(address);
    return a && m_routeMgr.HasRoute(*a, kHostMask);
}

void CConnectionController::AddHostRoute(const std::wstring& address) {
    if (address.empty() || !m_routeMgr.IsInitialised()) return;
    if (std::optional<Ipv4Address> a = Ipv4Address::Parse(address)) AddHostRoute(*a);
}

void CConnectionController::AddHostRoute(Ipv4Address address) {
    if (IsLocalHost(address.Text().c_str()) || m_routeMgr.HasRoute(address, kHostMask)) return;
    m_routeMgr.AddRoute(address, false, kHostMask, 1);
}

void CConnectionController::AddProxyIpHostRoute(const std::string& address) {
    std::wstring wide = Utf8ToWideString(address);
    if (!wide.empty()) AddHostRoute(wide);
}

void CConnectionController::AddDnsPresetRoutes(const DnsPresetRecord* preset, bool throughTunnel) {
    if (preset == nullptr) return;
    std::vector<Ipv4Address> servers;
    for (const std::wstring* server : {&preset->primary, &preset->secondary})
        if (std::optional<Ipv4Address> a = Ipv4Address::Parse(*server)) servers.push_back(*a);
    // Removing first replaces an earlier route to the server, the relay's
    // bypass routes among them. One whose delete the kernel refused stays,
    // remembered for the give-back, and is not doubled by a second route
    // the record could not hold.
    std::vector<Ipv4Address> replaceable;
    for (Ipv4Address server : servers)
        if (IsGone(m_routeMgr.RemoveRoute(server, kHostMask))) replaceable.push_back(server);
    for (Ipv4Address server : replaceable)
        if (m_routeMgr.IsInitialised()) m_routeMgr.AddRoute(server, throughTunnel, kHostMask, 1);
}

void CConnectionController::AddDnsHostRoutes(int udpEnabled) {
    CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (mode == nullptr) return;
    int kind = mode->GetDnsRouteKind();
    CDNSManager* dns = CDNSManager::GetInstance();
    const DnsPresetRecord* current = dns->GetCurrentDNS();
    bool smart = current != nullptr && current->IsSmartDns();
    if (udpEnabled == 0 || kind == 2) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), false);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), false);
        } else {
            AddDnsPresetRoutes(current, false);
        }
    } else if (kind == 0) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), dns->GetProxifyDefaultSmartDNS() != 0);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), dns->GetProxifyNativeSmartDNS() != 0);
        } else {
            AddDnsPresetRoutes(current, dns->GetProxifyCurrentDNS() != 0);
        }
    } else if (kind == 1) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), true);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), true);
        } else {
            AddDnsPresetRoutes(current, true);
        }
    }
}

void CConnectionController::AddUserRoutes() {
    for (const auto& [text, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes()) {
        std::optional<Ipv4Address> address = Ipv4Address::Parse(text);
        if (!address || !m_routeMgr.IsInitialised()) continue;
        if (action == CAdditionalRouteMgr::kDirect)
            m_routeMgr.AddRoute(*address, false, kHostMask, 1);
        else if (action == CAdditionalRouteMgr::kProxify)
            m_routeMgr.AddRoute(*address, true, kHostMask, 1);
    }
}
