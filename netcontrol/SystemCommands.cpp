/*
 * Builds the netsh, route and tapinstall command texts for each system operation, and carries out
 * the same operations itself through a network system object (INetworkSystem) rather than running
 * any command. Each operation parses its text arguments into Ipv4Address values once, then looks
 * up our TUN by connection name through a network system made for that call (TunTarget), and acts
 * only when one is found. The give-back paths remove the gateway route before taking the link
 * down, so that TakeDown can judge what the kernel kept. CommandSystem only shapes the built lines
 * (DNS keyword, trailing word, driver architecture); the operations ignore it apart from the
 * metric's version check.
 */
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

// vswprintf gives a negative count when the text does not fit the 2048-wide buffer or cannot be
// encoded; then an empty string is returned, never a cut-off line.
std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, (size_t)n);
}

// The word "no" ends the DNS lines on 6.1 and later and is left out before that, leaving only a
// trailing space.
std::wstring DnsSuffix(const CommandSystem& system) { return system.windows61OrLater ? L"no" : L""; }

// A network system of its own for each operation: operations come from the
// worker, the UI thread and the command server alike.
struct TunTarget {
    // The system lives as long as the found TUN, since every later step on that TUN goes through
    // this same object; tun stays empty when no TUN of ours has the name.
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    std::optional<OurTun> tun;
};

// The connection name is turned into ANSI text before the look-up, which matches it against our
// orvexN links only.
TunTarget FindTun(const std::wstring& connection) {
    TunTarget t;
    t.tun = t.system->FindOurTun(WideToAnsiString(connection));
    return t;
}

// Default route and link state go together: the kernel drops the IPv4
// routes through a link that goes down, so a route whose delete was refused
// (`gateway`, the delete's answer) may have gone with it; what the kernel
// lists then says.
GiveBackAnswer TakeDown(INetworkSystem& system, const OurTun& tun, GiveBackAnswer gateway) {
    // SetLinkUp's true or false becomes kGone or kStays, so that it can be combined with the
    // gateway's answer.
    GiveBackAnswer down = system.SetLinkUp(tun.index, false) ? GiveBackAnswer::kGone : GiveBackAnswer::kStays;
    // The gateway is asked about again only when the link really went down; with the link still
    // up, a refused delete leaves the route where it was.
    if (!IsGone(gateway) && IsGone(down)) gateway = system.TunGatewayLeft(tun);
    return BothAnswers(gateway, down);
}

// A server that does not parse as IPv4, or a name with no TUN of ours, does nothing; primary
// replaces the list with that one server, secondary adds to it.
void SetDns(const std::wstring& name, const std::wstring& server, bool primary) {
    std::optional<Ipv4Address> address = Ipv4Address::Parse(server);
    if (!address) return;
    TunTarget t = FindTun(name);
    if (!t.tun) return;
    // The way DNS is laid is asked of the system for this TUN at each call, not remembered between
    // calls.
    const dnsconfig::Way way = t.system->TunDnsWay(*t.tun);
    if (primary)
        t.system->SetTunDns(way, {*address});
    else
        t.system->AddTunDns(way, *address);
}

// The address and gateway on a TUN a look-up found.
void LayOn(INetworkSystem& system, const OurTun& tun, Ipv4Address address, Ipv4Address mask,
           std::optional<Ipv4Address> gateway, int gatewayMetric) {
    // The address goes on before the gateway, which is only set when one is given.
    system.SetTunAddress(tun, address, mask);
    if (gateway) system.SetTunGateway(tun, *gateway, uint32_t(gatewayMetric));
}

}  // namespace

// Reads the running system's flags anew on each call.
CommandSystem CurrentCommandSystem() {
    CommandSystem s;
    s.windows6OrLater = IsWindows6OrLater();
    s.windows60 = IsWindows60();
    s.windows61OrLater = IsWindows61OrLater();
    s.is64Bit = Is64BitWindows();
    return s;
}

// Without a gateway, gateway= is left out but gwmetric= is still written.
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

// Before 6 the keyword is "dns", on 6.0 "dnsserver", and "dnsservers" after that.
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

// On 64-bit with the folder C:\P: "C:\P\tap-driver\x64\tapinstall.exe" install
// "C:\P\tap-driver\x64\OemVista.inf" tap0901.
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

// Returns true in every case: an unparsable address or mask, or a mask whose MaskPrefix is
// negative, lays nothing; a gateway that does not parse means the address goes on without a
// gateway route.
bool SetTapAddress(const std::wstring& name, bool withGateway, int gatewayMetric, const std::wstring& address,
                   const std::wstring& mask, const std::wstring& gateway, int /*outputHandle*/) {
    std::optional<Ipv4Address> a = Ipv4Address::Parse(address), m = Ipv4Address::Parse(mask);
    std::optional<Ipv4Address> g = withGateway ? Ipv4Address::Parse(gateway) : std::nullopt;
    if (!a || !m || m->MaskPrefix() < 0) return true;
    TunTarget t = FindTun(name);
    if (t.tun) LayOn(*t.system, *t.tun, *a, *m, g, gatewayMetric);
    return true;
}

// Does not switch the link to DHCP: it removes our gateway route, takes the link down and clears
// its addresses, and drops the answers.
void SetAddressDhcp(const std::wstring& name) {
    TunTarget t = FindTun(name);
    if (!t.tun) return;
    TakeDown(*t.system, *t.tun, t.system->RemoveTunGateway(*t.tun));
    t.system->ClearTunAddresses(*t.tun);
}

// The TUN found is returned even when a negative MaskPrefix kept anything from being laid on it.
std::optional<OurTun> LayTapAddress(const std::wstring& name, int gatewayMetric, Ipv4Address address,
                                    Ipv4Address mask, Ipv4Address gateway) {
    TunTarget t = FindTun(name);
    if (t.tun && mask.MaskPrefix() >= 0) LayOn(*t.system, *t.tun, address, mask, gateway, gatewayMetric);
    return t.tun;
}

dnsconfig::Way TapDnsWay(const OurTun& tun) { return CreateNetworkSystem()->TunDnsWay(tun); }

// Empty or unparsable texts are skipped and count as done, so two empty ones give true; the
// secondary is added even when the primary was refused, as AddTunDns is evaluated before `set`.
bool SetTapDns(const dnsconfig::Way& way, const std::wstring& primary, const std::wstring& secondary) {
    std::unique_ptr<INetworkSystem> system = CreateNetworkSystem();
    bool set = true;
    if (std::optional<Ipv4Address> a = Ipv4Address::Parse(primary)) set = system->SetTunDns(way, {*a});
    if (std::optional<Ipv4Address> a = Ipv4Address::Parse(secondary)) set = system->AddTunDns(way, *a) && set;
    return set;
}

GiveBackAnswer GiveBackResolverFile() {
    return dnsconfig::Withdraw(dnsconfig::Way{dnsconfig::Way::kResolverFile, ""}, dnsconfig::Link::kGone);
}

TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) {
    return ResetTapAddress(*CreateNetworkSystem(), laid, way);
}

// A laid index of 0 or below is never looked up and counts as gone, so only the DNS is taken back.
TapAddressReset ResetTapAddress(INetworkSystem& system, const OurTun& laid, const dnsconfig::Way& way) {
    TapAddressReset reset;
    TunLookup found;
    found.outcome = TunLookup::kNone;
    if (laid.index > 0) found = system.LookUpLaidTun(laid);
    // Gone, or the link there now is not the one laid on (another
    // program's, whatever its name and alias): ours took what we laid with
    // it, and that one is not ours to touch.
    if (found.outcome == TunLookup::kNone) {
        // DNS is taken back on every path, given the look-up's result so it can judge the link.
        reset.dns = system.TakeBackTunDns(way, found);
        return reset;
    }
    // Ours by their protocol, whatever link has the index now.
    GiveBackAnswer gateway = system.RemoveTunGateway(laid);
    reset.dns = system.TakeBackTunDns(way, found);
    if (found.outcome == TunLookup::kNotAnswered) {
        platform::PrintTerminalLine(
            stderr,
            "our TUN %s could not be looked up: its link is left as it is, not known to be given back",
            laid.name.c_str());
        // The link's part is counted as not answered, combined with whatever the gateway delete
        // answered.
        reset.address = BothAnswers(gateway, GiveBackAnswer::kNotAnswered);
        return reset;
    }
    reset.address = TakeDown(system, laid, gateway);
    return reset;
}

// Address, then gateway removal, then link down; any refusal is not reported, because the start
// goes on regardless.
void ResetTapAddress(const std::wstring& name) {
    TunTarget t = FindTun(name);
    if (!t.tun) return;
    t.system->SetTunAddress(*t.tun, tunnel::kAddress, tunnel::kMask);
    TakeDown(*t.system, *t.tun, t.system->RemoveTunGateway(*t.tun));
}

// Before Windows 6 nothing is set; the call returns true either way.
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

// The secondary is added after the primary, since setting the primary replaces the whole list.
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

// The folder is ignored, and so is the device name InstallOurTun returns.
void InstallTapDriver(const std::wstring& /*programFolder*/, int /*outputHandle*/) { InstallOurTun(); }

void RemoveTapDriver(const std::wstring& /*programFolder*/, bool /*forced*/, int /*outputHandle*/) {
    RemoveOurTuns();
}

// Without a service manager nothing happens; the manager opened here is closed after the one call.
void StartDhcpService() {
    platform::SC_HANDLE manager = platform::OpenServiceManager();
    if (!manager) return;
    ControlWindowsService(0xF01FF, manager, L"Dhcp", 1, 1);
    platform::CloseServiceManager(manager);
}
