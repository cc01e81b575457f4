// The system's command lines (address, DNS, metric, rename, route, DNS
// cache, TUN driver) and the operations they name.
//
// Each operation is carried out in typed values through the network system
// (NetworkSystem.h): its texts are parsed once here, where they enter, and
// nothing is ever passed to a shell or started as netsh, route, ipconfig or
// tapinstall. The line builders render the same operations exactly as the
// program has always written them. Address, metric, DNS and rename act on
// our TUN only (a tun link named orvexN whose connection name, alias else
// interface name, matches); for any other name they do nothing. "true"
// means the operation was carried out as far as it goes, not that the
// network now looks as asked: callers judge by the effect.
#pragma once

#include <string>

#include "netcontrol/GiveBackAnswer.h"

// Which system the lines are built for. The real process always builds for
// the newest (CurrentCommandSystem); tests pass the others.
struct CommandSystem {
    bool windows6OrLater = true;
    bool windows60 = false;
    bool windows61OrLater = true;
    bool is64Bit = true;
};
CommandSystem CurrentCommandSystem();

// Output handles are descriptors; every caller passes kNoOutput.
constexpr int kNoOutput = -1;

// Line builders.
std::wstring BuildSetTapAddressLine(const std::wstring& name, bool withGateway, int gatewayMetric,
                                    const std::wstring& address, const std::wstring& mask,
                                    const std::wstring& gateway);
std::wstring BuildSetAddressDhcpLine(const std::wstring& name);
std::wstring BuildResetTapAddressLine(const std::wstring& name);
std::wstring BuildSetInterfaceMetricLine(const std::wstring& name, int metric, bool v6);
std::wstring GetNetshDnsKeyword(const CommandSystem& system);
std::wstring GetNetshDnsKeyword();
std::wstring BuildNetshSetPrimaryDnsLine(const std::wstring& name, const std::wstring& server,
                                         const CommandSystem& system);
std::wstring BuildNetshAddSecondaryDnsLine(const std::wstring& name, const std::wstring& server,
                                           const CommandSystem& system);
std::wstring BuildRenameConnectionLine(const std::wstring& oldName, const std::wstring& newName);
std::wstring BuildRouteLine(const std::wstring& arguments);
std::wstring BuildInstallTapDriverLine(const std::wstring& programFolder, const CommandSystem& system);
std::wstring BuildRemoveTapDriverLine(const std::wstring& programFolder, bool forced,
                                      const CommandSystem& system);

// The operations.
bool SetTapAddress(const std::wstring& name, bool withGateway, int gatewayMetric, const std::wstring& address,
                   const std::wstring& mask, const std::wstring& gateway, int outputHandle = kNoOutput);
void SetAddressDhcp(const std::wstring& name);
// What a reset gave back: the TUN's own address alone, its gateway route
// gone and its link down (address), and its DNS servers (dns: the resolver
// file or resolvectl's link). A TUN that is gone took its address and
// routes with it; one whose look-up failed leaves the address not
// answered. The resolver file is given back either way: it needs no link.
struct TapAddressReset {
    GiveBackAnswer address = GiveBackAnswer::kGone;
    GiveBackAnswer dns = GiveBackAnswer::kGone;
};
TapAddressReset ResetTapAddress(const std::wstring& name);
bool SetInterfaceMetricV4(const std::wstring& name, int metric, int outputHandle = kNoOutput);
bool SetInterfaceMetricV6(const std::wstring& name, int metric, int outputHandle = kNoOutput);
void NetshSetDnsServers(const std::wstring& name, const std::wstring& primary, const std::wstring& secondary,
                        int outputHandle = kNoOutput);
bool NetshSetPrimaryDns(const std::wstring& name, const std::wstring& server);
bool NetshAddSecondaryDns(const std::wstring& name, const std::wstring& server);
void RenameConnection(const std::wstring& oldName, const std::wstring& newName);
void FlushDnsCache(int outputHandle = kNoOutput);
bool DeleteStaleSplitRoutes(int outputHandle = kNoOutput);
// Creates our persistent TUN device (the lowest free orvexN, alias
// "ORVEX N"); remove deletes every TUN device named orvexN and no other.
void InstallTapDriver(const std::wstring& programFolder, int outputHandle = kNoOutput);
void RemoveTapDriver(const std::wstring& programFolder, bool forced, int outputHandle = kNoOutput);
// Through the service layer, which changes nothing here: addresses are
// set by network control.
void StartDhcpService();
