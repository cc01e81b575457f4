#include "netcontrol/SystemCommands.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "foundation/SystemHelpers.h"
#include "netcontrol/CommandTranslator.h"
#include "platform/ServiceControl.h"

namespace {

std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[2048];
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, (size_t)n);
}

std::wstring DnsSuffix(const CommandSystem& system) {
    return system.windows61OrLater ? L"no" : L"";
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

bool RunCommandHidden(const std::wstring& commandLine, int /*outputHandle*/) {
    // The output handle has nothing to receive: no child is started.
    return TranslateCommandLine(commandLine);
}

bool RunRoute(const std::wstring& arguments, int outputHandle) {
    return RunCommandHidden(BuildRouteLine(arguments), outputHandle);
}

std::wstring BuildSetTapAddressLine(const std::wstring& name, bool withGateway, int gatewayMetric,
                                    const std::wstring& address, const std::wstring& mask,
                                    const std::wstring& gateway) {
    if (withGateway)
        return Format(L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gateway=%ls gwmetric=%d",
                      name.c_str(), address.c_str(), mask.c_str(), gateway.c_str(), gatewayMetric);
    return Format(L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gwmetric=%d",
                  name.c_str(), address.c_str(), mask.c_str(), gatewayMetric);
}

std::wstring BuildSetAddressDhcpLine(const std::wstring& name) {
    return Format(L"netsh interface ip set address name=\"%ls\" source=dhcp gateway=none gwmetric=1",
                  name.c_str());
}

std::wstring BuildResetTapAddressLine(const std::wstring& name) {
    return Format(L"netsh interface ip set address name=\"%ls\" source=static addr=%ls mask=%ls gateway=none gwmetric=1",
                  name.c_str(), L"10.198.75.60", L"255.255.255.0");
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

std::wstring GetNetshDnsKeyword() {
    return GetNetshDnsKeyword(CurrentCommandSystem());
}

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

std::wstring BuildRouteLine(const std::wstring& arguments) {
    return L"route " + arguments;
}

std::wstring BuildInstallTapDriverLine(const std::wstring& programFolder, const CommandSystem& system) {
    std::wstring inf = system.is64Bit
        ? Format(L"%ls\\tap-driver\\x64\\OemVista.inf", programFolder.c_str())
        : Format(L"%ls\\tap-driver\\x86\\OemWin2k.inf", programFolder.c_str());
    return Format(L"\"%ls\\tap-driver\\%ls\\tapinstall.exe\" install \"%ls\" tap0901",
                  programFolder.c_str(), system.is64Bit ? L"x64" : L"x86", inf.c_str());
}

std::wstring BuildRemoveTapDriverLine(const std::wstring& programFolder, bool forced,
                                      const CommandSystem& system) {
    return Format(L"\"%ls\\tap-driver\\%ls\\tapinstall.exe\" %ls tap0901", programFolder.c_str(),
                  system.is64Bit ? L"x64" : L"x86", forced ? L"forceremove" : L"remove");
}

bool SetTapAddress(const std::wstring& name, bool withGateway, int gatewayMetric,
                   const std::wstring& address, const std::wstring& mask, const std::wstring& gateway,
                   int outputHandle) {
    return RunCommandHidden(
        BuildSetTapAddressLine(name, withGateway, gatewayMetric, address, mask, gateway), outputHandle);
}

void SetAddressDhcp(const std::wstring& name) {
    if (name.empty()) return;
    RunCommandHidden(BuildSetAddressDhcpLine(name));
}

void ResetTapAddress(const std::wstring& name) {
    RunCommandHidden(BuildResetTapAddressLine(name));
}

bool SetInterfaceMetricV4(const std::wstring& name, int metric, int outputHandle) {
    if (!CurrentCommandSystem().windows6OrLater) return true;
    return RunCommandHidden(BuildSetInterfaceMetricLine(name, metric, false), outputHandle);
}

bool SetInterfaceMetricV6(const std::wstring& name, int metric, int outputHandle) {
    if (!CurrentCommandSystem().windows6OrLater) return true;
    return RunCommandHidden(BuildSetInterfaceMetricLine(name, metric, true), outputHandle);
}

void NetshSetDnsServers(const std::wstring& name, const std::wstring& primary,
                        const std::wstring& secondary, int /*outputHandle*/) {
    if (!primary.empty()) NetshSetPrimaryDns(name, primary);
    if (!secondary.empty()) NetshAddSecondaryDns(name, secondary);
}

bool NetshSetPrimaryDns(const std::wstring& name, const std::wstring& server) {
    return RunCommandHidden(BuildNetshSetPrimaryDnsLine(name, server, CurrentCommandSystem()));
}

bool NetshAddSecondaryDns(const std::wstring& name, const std::wstring& server) {
    return RunCommandHidden(BuildNetshAddSecondaryDnsLine(name, server, CurrentCommandSystem()));
}

void RenameConnection(const std::wstring& oldName, const std::wstring& newName) {
    RunCommandHidden(BuildRenameConnectionLine(oldName, newName));
}

void FlushDnsCache(int outputHandle) {
    RunCommandHidden(L"ipconfig /flushdns", outputHandle);
}

bool DeleteStaleSplitRoutes(int outputHandle) {
    RunRoute(L"delete 0.0.0.0 mask 128.0.0.0 10.198.75.61 metric 1", outputHandle);
    RunRoute(L"delete 128.0.0.0 mask 128.0.0.0 10.198.75.61 metric 1", outputHandle);
    return true;
}

void InstallTapDriver(const std::wstring& programFolder, int outputHandle) {
    RunCommandHidden(BuildInstallTapDriverLine(programFolder, CurrentCommandSystem()), outputHandle);
}

void RemoveTapDriver(const std::wstring& programFolder, bool forced, int outputHandle) {
    RunCommandHidden(BuildRemoveTapDriverLine(programFolder, forced, CurrentCommandSystem()),
                     outputHandle);
}

void StartDhcpService() {
    platform::SC_HANDLE manager = platform::OpenServiceManager();
    if (!manager) return;
    ControlWindowsService(0xF01FF, manager, L"Dhcp", 1, 1);
    platform::CloseServiceManager(manager);
}
