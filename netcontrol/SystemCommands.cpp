#include "netcontrol/SystemCommands.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/TunDriver.h"
#include "netcontrol/TunnelAddresses.h"
#include "platform/text/TerminalText.h"
#include "platform/winapi/ServiceControl.h"

namespace {

std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, (size_t)n);
}

std::wstring DnsSuffix(const CommandSystem& system) { return system.windows61OrLater ? L"no" : L""; }

// A network system of its own for each operation: operations come from the
// worker, the UI thread and the command server alike.
struct TunTarget {
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    std::optional<OurTun> tun;
};

TunTarget FindTun(const std::wstring& connection) {
    TunTarget t;
    t.tun = t.system->FindOurTun(WideToAnsiString(connection));
    return t;
}

// Default route, DNS and link state go together: the kernel drops the
// routes through a link that is down.
TapAddressReset TakeDown(INetworkSystem& system, const TunLookup& found) {
    TapAddressReset reset;
    GiveBackAnswer gateway = system.RemoveTunGateway(found.tun);
    reset.dns = system.TakeBackTunDns(found);
    GiveBackAnswer down =
        system.SetLinkUp(found.tun.index, false) ? GiveBackAnswer::kGone : GiveBackAnswer::kStays;
    reset.address = BothAnswers(gateway, down);
    return reset;
}

void SetDns(const std::wstring& name, const std::wstring& server, bool primary) {
    std::optional<Ipv4Address> address = Ipv4Address::Parse(server);
    if (!address) return;
    TunTarget t = FindTun(name);
    if (!t.tun) return;
    if (primary)
        t.system->SetTunDns(*t.tun, {*address});
    else
        t.system->AddTunDns(*t.tun, *address);
}

}  // namespace

CommandSystem CurrentCommandSystem() {
    CommandSystem s;
    s.windows6OrLater = IsWindows6OrLater();
    s.windows60 = IsWindows60();
    s.windows61OrLater = IsWindows61OrLater();
    s.is64Bit = Is64BitWindows();
    return s;
}

std::wstring BuildSetTapAddressLine(const std::wstring& name, bool withGateway, int gatewayMetric,
                                    const std::wstring& address, const std::wstring& mask,
                                    const std::wstring& gateway) {
    if (withGateway)
        return Format(
            L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gateway=%ls "
            L"gwmetric=%d",
            name.c_str(), address.c_str(), mask.c_str(), gateway.c_str(), gatewayMetric);
    return Format(L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gwmetric=%d",
                  name.c_str(), address.c_str(), mask.c_str(), gatewayMetric);
}

std::wstring BuildSetAddressDhcpLine(const std::wstring& name) {
    return Format(L"netsh interface ip set address name=\"%ls\" source=dhcp gateway=none gwmetric=1",
                  name.c_str());
}

std::wstring BuildResetTapAddressLine(const std::wstring& name) {
    return Format(
        L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gateway=none "
        L"gwmetric=1",
        name.c_str(), tunnel::kAddress.WideText().c_str(), tunnel::kMask.WideText().c_str());
}

std::wstring BuildSetInterfaceMetricLine(const std::wstring& name, int metric, bool v6) {
    return Format(v6 ? L"netsh interface ipv6 set interface \"%ls\" metric=%d"
                     : L"netsh interface ipv4 set interface \"%ls\" metric=%d",
                  name.c_str(), metric);
}

std::wstring GetNetshDnsKeyword(const CommandSystem& system) {
    if (!system.windows6OrLater) return L"dns";
    if (system.windows60) return L"dnsserver";
    return L"dnsservers";
}

std::wstring GetNetshDnsKeyword() { return GetNetshDnsKeyword(CurrentCommandSystem()); }

std::wstring BuildNetshSetPrimaryDnsLine(const std::wstring& name, const std::wstring& server,
                                         const CommandSystem& system) {
    return Format(L"netsh interface ip set %ls name=\"%ls\" static %ls primary %ls",
                  GetNetshDnsKeyword(system).c_str(), name.c_str(), server.c_str(),
                  DnsSuffix(system).c_str());
}

std::wstring BuildNetshAddSecondaryDnsLine(const std::wstring& name, const std::wstring& server,
                                           const CommandSystem& system) {
    return Format(L"netsh interface ip add %ls name=\"%ls\" %ls index=2 %ls",
                  GetNetshDnsKeyword(system).c_str(), name.c_str(), server.c_str(),
                  DnsSuffix(system).c_str());
}

std::wstring BuildRenameConnectionLine(const std::wstring& oldName, const std::wstring& newName) {
    return Format(L"netsh interface set interface Name=\"%ls\" newname=\"%ls\"", oldName.c_str(),
                  newName.c_str());
}

std::wstring BuildRouteLine(const std::wstring& arguments) { return L"route " + arguments; }

std::wstring BuildInstallTapDriverLine(const std::wstring& programFolder, const CommandSystem& system) {
    std::wstring inf = system.is64Bit ? Format(L"%ls\\tap-driver\\x64\\OemVista.inf", programFolder.c_str())
                                      : Format(L"%ls\\tap-driver\\x86\\OemWin2k.inf", programFolder.c_str());
    return Format(L"\"%ls\\tap-driver\\%ls\\tapinstall.exe\" install \"%ls\" tap0901", programFolder.c_str(),
                  system.is64Bit ? L"x64" : L"x86", inf.c_str());
}

std::wstring BuildRemoveTapDriverLine(const std::wstring& programFolder, bool forced,
                                      const CommandSystem& system) {
    return Format(L"\"%ls\\tap-driver\\%ls\\tapinstall.exe\" %ls tap0901", programFolder.c_str(),
                  system.is64Bit ? L"x64" : L"x86", forced ? L"forceremove" : L"remove");
}

bool SetTapAddress(const std::wstring& name, bool withGateway, int gatewayMetric, const std::wstring& address,
                   const std::wstring& mask, const std::wstring& gateway, int /*outputHandle*/) {
    std::optional<Ipv4Address> a = Ipv4Address::Parse(address), m = Ipv4Address::Parse(mask);
    std::optional<Ipv4Address> g = withGateway ? Ipv4Address::Parse(gateway) : std::nullopt;
    if (!a || !m || m->MaskPrefix() < 0) return true;
    TunTarget t = FindTun(name);
    if (!t.tun) return true;
    t.system->SetTunAddress(*t.tun, *a, *m);
    if (g) t.system->SetTunGateway(*t.tun, *g, uint32_t(gatewayMetric));
    return true;
}

void SetAddressDhcp(const std::wstring& name) {
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    TunLookup found = system->LookUpOurTun(WideToAnsiString(name));
    if (found.outcome != TunLookup::kFound) return;
    TakeDown(*system, found);
    system->ClearTunAddresses(found.tun);
}

TapAddressReset ResetTapAddress(const std::wstring& name) {
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    TunLookup found = system->LookUpOurTun(WideToAnsiString(name));
    if (found.outcome != TunLookup::kFound) {
        TapAddressReset reset;
        // No TUN of that name: its address and routes went with it. A
        // look-up that failed says nothing of them.
        if (found.outcome == TunLookup::kNotAnswered) {
            platform::PrintTerminalLine(
                stderr, "our TUN could not be looked up: its address is not known to be given back");
            reset.address = GiveBackAnswer::kNotAnswered;
        }
        reset.dns = system->TakeBackTunDns(found);
        return reset;
    }
    GiveBackAnswer address = system->SetTunAddress(found.tun, tunnel::kAddress, tunnel::kMask)
                                 ? GiveBackAnswer::kGone
                                 : GiveBackAnswer::kStays;
    TapAddressReset reset = TakeDown(*system, found);
    reset.address = BothAnswers(reset.address, address);
    return reset;
}

bool SetInterfaceMetricV4(const std::wstring& name, int metric, int /*outputHandle*/) {
    if (!CurrentCommandSystem().windows6OrLater) return true;
    TunTarget t = FindTun(name);
    if (t.tun) t.system->SetInterfaceMetric(t.tun->index, uint32_t(metric));
    return true;
}

bool SetInterfaceMetricV6(const std::wstring& /*name*/, int /*metric*/, int /*outputHandle*/) {
    // Only IPv4 routes are ours to weigh.
    return true;
}

void NetshSetDnsServers(const std::wstring& name, const std::wstring& primary, const std::wstring& secondary,
                        int /*outputHandle*/) {
    if (!primary.empty()) NetshSetPrimaryDns(name, primary);
    if (!secondary.empty()) NetshAddSecondaryDns(name, secondary);
}

bool NetshSetPrimaryDns(const std::wstring& name, const std::wstring& server) {
    SetDns(name, server, true);
    return true;
}

bool NetshAddSecondaryDns(const std::wstring& name, const std::wstring& server) {
    SetDns(name, server, false);
    return true;
}

void RenameConnection(const std::wstring& oldName, const std::wstring& newName) {
    TunTarget t = FindTun(oldName);
    if (t.tun) t.system->RenameTun(*t.tun, WideToAnsiString(newName));
}

void FlushDnsCache(int /*outputHandle*/) { CreateNetworkSystem()->FlushDnsCache(); }

bool DeleteStaleSplitRoutes(int /*outputHandle*/) {
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    for (uint8_t first : {0, 128}) {
        RouteValue half;
        half.destination = Ipv4Address::FromOctets(first, 0, 0, 0);
        half.prefix = 1;
        half.gateway = tunnel::kGateway;
        system->DeleteRouteAtEveryMetric(half);
    }
    return true;
}

void InstallTapDriver(const std::wstring& /*programFolder*/, int /*outputHandle*/) { InstallOurTun(); }

void RemoveTapDriver(const std::wstring& /*programFolder*/, bool /*forced*/, int /*outputHandle*/) {
    RemoveOurTuns();
}

void StartDhcpService() {
    platform::SC_HANDLE manager = platform::OpenServiceManager();
    if (!manager) return;
    ControlWindowsService(0xF01FF, manager, L"Dhcp", 1, 1);
    platform::CloseServiceManager(manager);
}
