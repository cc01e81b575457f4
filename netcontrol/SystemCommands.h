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

#include <optional>
#include <string>

#include "netcontrol/GiveBackAnswer.h"
#include "netcontrol/NetworkSystem.h"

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

// The connect's: the address and gateway laid on our TUN of that connection
// name, and the TUN they were laid on (none when no TUN of ours has the
// name): the link its give-back and its link check go by.
std::optional<OurTun> LayTapAddress(const std::wstring& name, int gatewayMetric, Ipv4Address address,
                                    Ipv4Address mask, Ipv4Address gateway);
// The TUN's DNS servers, laid the way the connect chose for its link
// (TapDnsWay, recorded before anything is set).
dnsconfig::Way TapDnsWay(const OurTun& tun);
bool SetTapDns(const dnsconfig::Way& way, const std::wstring& primary, const std::wstring& secondary);

// What a give-back gave back of what the connect laid on its TUN: its
// gateway route gone and its link down (address; its plain address is the
// one the connect gave it), and the DNS settings laid on its link through
// resolvectl (dns).
struct TapAddressReset {
    GiveBackAnswer address = GiveBackAnswer::kGone;
    GiveBackAnswer dns = GiveBackAnswer::kGone;
};
// The resolver file's original back, if the connect borrowed it: it needs
// no link, nor any kernel answer.
GiveBackAnswer GiveBackResolverFile();
// Finds the TUN by the link the connect laid on (its index and name
// together): a link that is gone, or not that one any more (another
// program's of our name and alias among them), is gone for us and is never
// touched; what was laid went with ours. One whose look-up was not
// answered keeps its link as it is (not answered), while our routes
// through its index, ours by their protocol, are deleted all the same.
// `way` is how the connect laid DNS on the link (resolvectl), or none.
TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way);
TapAddressReset ResetTapAddress(INetworkSystem& system, const OurTun& laid, const dnsconfig::Way& way);
// The start-up's repair, which has no laid link: our TUN of that
// connection name back to its plain address, its gateway route gone and
// its link down. DNS has its own repair (dnsconfig::ResetAtStartup).
void ResetTapAddress(const std::wstring& name);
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
