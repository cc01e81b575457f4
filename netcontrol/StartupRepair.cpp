#include "netcontrol/StartupRepair.h"

#include "netcontrol/DnsConfig.h"
#include "netcontrol/LeftoverRoutes.h"
#include "netcontrol/SystemCommands.h"
#include "platform/AuthorityCopy.h"
#include "platform/Ipv6RejectTable.h"

void RepairNetworkAtStartup(const std::wstring& tapConnectionName) {
    StartDhcpService();
    DeleteStaleSplitRoutes();
    DeleteLeftoverRoutes();
    platform::RemoveIpv6RejectTable();
    dnsconfig::ResetAtStartup();
    if (!tapConnectionName.empty()) ResetTapAddress(tapConnectionName);
    FlushDnsCache();
    platform::RemoveLeftAuthorityCopies();
}
