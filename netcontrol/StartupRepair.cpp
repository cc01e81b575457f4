#include "netcontrol/StartupRepair.h"

#include <cstdio>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/LeftoverRoutes.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/SystemCommands.h"
#include "platform/AuthorityCopy.h"
#include "platform/TerminalText.h"

void RepairNetworkAtStartup(const std::wstring& tapConnectionName) {
    StartDhcpService();
    DeleteStaleSplitRoutes();
    DeleteLeftoverRoutes();
    // A table a killed run left; where nf_tables has none, or no nf_tables
    // is there, this costs one netlink request and starts no child. Where
    // nf_tables cannot be asked (no descriptor, its netlink refused) a table
    // may be there, blocking IPv6 after we are gone: that is said, and the
    // start goes on.
    std::string failure;
    if (!CreateNetworkSystem()->RemoveIpv6RejectTable(&failure))
        platform::PrintTerminalLine(stderr, "IPv6 refusal an earlier run left not removed: %s",
                                    failure.c_str());
    dnsconfig::ResetAtStartup();
    if (!tapConnectionName.empty()) ResetTapAddress(tapConnectionName);
    FlushDnsCache();
    platform::RemoveLeftAuthorityCopies();
}
