// The TUN modes' connect, step by step: checks the default route, starts
// smart DNS when chosen (the next preset for this attempt when it does not
// start), loads the mode's rules, resolves the node, tests TCP and (unless
// off or impossible) UDP through it, gives the TUN its address, gateway
// and DNS, tells the relay the node, starts the engine, waits for the
// address to show, sets metrics and adds the host routes (node, DNS
// servers), the mode's routes and the user's routes (ConnectRoutes.cpp).
//
// IPv6 is refused while connected (the tunnel carries IPv4 only), in the
// kernel's packet filter and by routes; where the filter's table cannot be
// laid the log says so once and the routes alone refuse. A refusal not in
// force stops nothing, as no failed route add does, but the log and the
// status line after "Connected!" say that IPv6 leaves outside the tunnel,
// or to which networks another program's routes still carry it (and the
// log, while the routes alone refuse, each such network that comes or goes
// later).
#include "netcontrol/ConnectionController.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/TunnelAddresses.h"
#include "node/LocalHosts.h"
#include "node/NodeInfo.h"
#include "platform/network/Ipv6RoutedOut.h"
#include "platform/text/TerminalText.h"

namespace {

// Why IPv6 is not refused, for the log, where no route or rule of
// another program's came first.
const char* Ipv6OpenReason(Ipv6Refusal refusal) {
    return refusal == Ipv6Refusal::kNotReady ? "the route manager is not ready"
                                             : "the kernel did not take the unreachable routes";
}

}  // namespace

bool CConnectionController::TestExitAddress(INodeTester* tester, CNodeInfo* node, std::string* exit) {
    static const char* const kKeys[] = {"exit_ip_url_1", "exit_ip_url_2", "exit_ip_url_3"};
    exit->clear();
    for (const char* key : kKeys) {
        if (tester == nullptr || Cancelled()) break;
        std::string text;
        if (tester->TestUrl(node, Utf8ToWideString(CDeployment::GetInstance().Get(key)), text)) {
            *exit = text;
            break;
        }
    }
    // The answer becomes a route: only one dotted address counts.
    TrimString(*exit, " \t\r\n");
    if (!Ipv4Address::Parse(*exit)) exit->clear();
    return !exit->empty();
}

int CConnectionController::ConnectTapMode() {
    NetworkSettings& s = Net();
    CDNSManager* dns = CDNSManager::GetInstance();
    dns->EnsureValidCurrentDNS();
    const DnsPresetRecord* d = dns->GetCurrentDNS();
    CProxyModeItem* mode = nullptr;
    CNodeInfo* node = nullptr;
    if (!CheckModeAndNode(&mode, &node)) return 0;
    {
        auto lock = node->LockSettings();
        TrimString(node->host, " ");
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Getting basic network configuration...");
    m_system->DetectNetworkConfiguration();
    if (CSettings::GetInstance().IsDefaultRouteMissing()) {
        ShowBoxAndStatus(
            "Basic routing information is missing! \n\nMaybe your computer does not  have any "
            "network connection.\nPlease restart this program and try again.",
            "Basic routing information is missing");
        return 0;
    }
    if (d != nullptr && d->IsSmartDns()) {
        SetStatusTextUtf8("Starting smart DNS service...");
        std::string why;
        bool started = false;
        if (!LayUnlessCancelled(machine_step::kSmartDns, [&] {
                // Marked first: what it wrote before a failure is taken back
                // as well.
                m_record.MarkLaid(kLaidSmartDns);
                started = m_system->StartSmartDns(&why);
            }))
            return 0;
        if (!started) {
            // The reason is a slot of the translated text, not glued on.
            SetStatusTextRaw(
                why.empty()
                    ? std::string(Translate("Failed to start smart DNS service..."))
                    : FormatString(Translate("Failed to start smart DNS service... (%s)"), why.c_str()));
            // For this attempt only: the DNS file still names smart DNS.
            if (const DnsPresetRecord* next = CDNSManager::GetPresetAfter(1)) {
                dns->SetCurrentDNS(next->id, L"", L"");
                std::string servers = WideToUtf8String(next->primary);
                if (!next->secondary.empty()) servers += ", " + WideToUtf8String(next->secondary);
                SetStatusTextRaw(FormatString(Translate("Using %s (%s) instead for this connect."),
                                              WideToUtf8String(next->englishName).c_str(), servers.c_str()));
            }
            d = dns->GetCurrentDNS();
        }
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Loading proxy mode...");
    mode->LoadRules();

    SetStatusTextUtf8("Resolving SS server's domain name...");
    if (node->GetResolvedAddress().empty()) {
        std::string address = ResolveHostToIPv4(node->GetSettings().host);
        if (!address.empty()) node->SetResolvedAddress(address);
    }
    std::string resolved = node->GetResolvedAddress();
    if (resolved.empty()) {
        ShowBoxAndStatus("Can not resolve SS server's domain name");
        return 0;
    }
    std::wstring nodeAddress = Utf8ToWideString(resolved);
    std::unique_ptr<INodeTester> tester = m_system->CreateTester(node);

    std::string exit;
    if (IsLocalHostW(nodeAddress.c_str())) {
        SetStatusTextUtf8("Retrieving the actual proxy IP address...");
        if (!TestExitAddress(tester.get(), node, &exit)) {
            SetStatusTextUtf8("Retrieving the actual proxy IP address...Failed!");
        } else {
            char text[100];
            std::snprintf(text, sizeof text, Translate("Your actual proxy IP is: %s"), exit.c_str());
            SetStatusTextRaw(text);
        }
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Testing TCP connection for current node...");
    if (tester == nullptr || !tester->Test(node, 0)) {
        SetStatusTextUtf8("TCP connection test has failed, please switch a new node and try agian.");
        return 0;
    }
    if (Cancelled()) return 0;

    int udp = 0;
    if (s.bDontProxyUDP != 0) {
        SetStatusTextUtf8("You are disabled UDP in the configuration.");
    } else if (node->IsSocks4() || node->IsHttp()) {
        SetStatusTextUtf8("UDP relay is disabled because you are using SOCKS 4 or HTTP proxy.");
    } else {
        SetStatusTextUtf8("Testing UDP relay for current node...");
        udp = tester->Test(node, 1) ? 1 : 0;
        if (udp == 0) SetStatusTextUtf8("UDP relay test has failed, UDP relay will be disabled.");
    }
    m_udpEnabled.store(udp);
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Configging TAP network interface...");
    int metric = mode->routeAll ? 1 : 1000;
    const std::wstring name = s.tap_connection_name;
    const std::wstring guid = s.tap_connection_guid;
    if (!name.empty() && !guid.empty() && !LayUnlessCancelled(machine_step::kAddress, [&] {
            m_record.MarkLaid(kLaidAddress);
            std::optional<OurTun> tun =
                m_system->SetTapAddress(name, 5000, tunnel::kAddress, tunnel::kMask, tunnel::kGateway);
            // The give-back and the link check go by this link, not by a name
            // another program's link may take meanwhile.
            m_record.SetLaidTun(tun.value_or(OurTun{}));
            if (tun) ApplyDnsToTapAdapter(*tun);
        }))
        return 0;
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Starting TAP service...");
    m_system->RelaySetCurrentNode(node);
    int engine = 0;
    // Without a name the engine has no device of ours to open.
    if (!name.empty() && !LayUnlessCancelled(machine_step::kEngine, [&] {
            engine = m_system->StartEngine(name, m_relayPort, udp ? kUdpgwPort : 0);
        }))
        return 0;
    if (engine == 0) {
        ShowBoxAndStatus("Launch TUN service failed.");
        return 0;
    }

    SetStatusTextUtf8("Verifying connection's status...");
    uint32_t start = m_system->TickCount();
    for (;;) {
        if (m_system->Pause(1000, m_cancel)) return 0;
        if (Ipv4Address::Parse(m_system->FindAdapterAddress(guid)) == tunnel::kAddress) break;
        if (uint32_t(m_system->TickCount() - start) >= 10000) {
            ShowBoxAndStatus("TUN virtual network interface status is abnormal, please try agian.");
            return 0;
        }
    }
    s.tap_adapter_configed = 1;
    CSettings::GetInstance().Save();

    SetStatusTextUtf8("Configging network...");
    if (!LayUnlessCancelled(machine_step::kMetrics, [&] { m_system->SetInterfaceMetrics(name, metric); }))
        return 0;
    bool initialised = false, connected = false;
    std::string filterFailure;
    Ipv6RoutesSeen routedOut;
    Ipv6Refusal refusal = Ipv6Refusal::kRefused;
    if (!LayUnlessCancelled(machine_step::kRoutesAndIpv6, [&] {
            initialised = InitRouteManager();
            if (!initialised) return;
            m_record.MarkLaid(kLaidRoutes | kLaidIpv6);
            // The tunnel carries IPv4 only: without this, IPv6 traffic meant
            // for it would leave in the clear. Like any route add, a failure
            // does not stop the connect (routes come after the last failure
            // point), but it is told.
            refusal = m_routeMgr.RefuseIpv6(&filterFailure, &routedOut);
            AddHostRoute(nodeAddress);
            if (!exit.empty()) AddProxyIpHostRoute(exit);
            if (mode->routeAll) {
                // The two halves outrank the default route without replacing it.
                const Ipv4Address half = Ipv4Address::MaskOfPrefix(1);
                m_routeMgr.AddRoute(Ipv4Address::FromOctets(0, 0, 0, 0), true, half, 1);
                m_routeMgr.AddRoute(Ipv4Address::FromOctets(128, 0, 0, 0), true, half, 1);
            }
            if (!mode->IsGlobalWideMode()) m_routeMgr.AddRuleRoutes(mode->rules, mode->bypass == 0 ? 1 : 0);
            AddDnsHostRoutes(udp);
            AddUserRoutes();
            connected = MarkConnected();
        }))
        return 0;
    if (!initialised) {
        ShowBoxAndStatus("The route manager is failed to initialize.");
        return 0;
    }
    if (!connected) return 0;
    // No route refuses what a socket bound to a device sends: that
    // device's routes are all its look-up meets.
    if (!filterFailure.empty())
        platform::PrintTerminalLine(
            stderr,
            "IPv6 is refused by routes only: %s; a program that binds its socket to a "
            "link still reaches IPv6 by that link's routes",
            filterFailure.c_str());
    if (refusal == Ipv6Refusal::kRefusedElsewhere) {
        // A machine hardened against IPv6: nothing leaves, but not by ours.
        platform::PrintTerminalLine(
            stderr,
            "IPv6 is refused by another route or rule (prohibit or blackhole) before the unreachable "
            "routes");
    } else if (refusal == Ipv6Refusal::kPartly) {
        std::vector<std::string> networks;
        for (const platform::Ipv6Net& n : routedOut.found.networks)
            networks.push_back(platform::Ipv6NetText(n));
        m_ipv6OpenTo = platform::Ipv6NetworksText(networks);
        platform::PrintTerminalLine(stderr, "%s", platform::Ipv6RoutedOutLine(networks).c_str());
    } else if (refusal == Ipv6Refusal::kOutranked) {
        m_ipv6Open = true;
        platform::PrintTerminalLine(stderr, "%s", platform::Ipv6OutrankedLine().c_str());
    } else if (refusal != Ipv6Refusal::kRefused && refusal != Ipv6Refusal::kRefusedInFilter) {
        m_ipv6Open = true;
        platform::PrintTerminalLine(stderr, "IPv6 is not refused: %s; IPv6 traffic leaves outside the tunnel",
                                    Ipv6OpenReason(refusal));
    }
    if (!routedOut.found.unread.empty()) {
        m_ipv6NotKnown = "IPv6 may not be refused: where IPv6 leaves is not known.";
        platform::PrintTerminalLine(stderr, "%s", platform::Ipv6NotKnownLine(routedOut.found.unread).c_str());
    }
    if (routedOut.lookFailure != 0)
        m_ipv6NotKnown = "IPv6 routes could not be checked: where IPv6 leaves is not known.";
    if (udp == 0 && m_view != nullptr) m_view->ShowUdpOffNotice();
    return 1;
}
