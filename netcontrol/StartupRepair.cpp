#include "netcontrol/StartupRepair.h"

#include "netcontrol/DnsConfig.h"
#include "netcontrol/LeftoverRoutes.h"
#include "netcontrol/SystemCommands.h"
#include "platform/AuthorityCopy.h"

void RepairNetworkAtStartup(const std::wstring& tapConnectionName) {
    StartDhcpService();
    DeleteStaleSplitRoutes();
    DeleteLeftoverRoutes();
    dnsconfig::ResetAtStartup();
    if (!tapConnectionName.empty()) ResetTapAddress(tapConnectionName);
    FlushDnsCache();
    platform::RemoveLeftAuthorityCopies();
}
