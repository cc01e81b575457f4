#include "netcontrol/StartupRepair.h"

#include <cstdio>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/LeftoverRoutes.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/SystemCommands.h"
#include "netcontrol/UnboundController.h"
#include "platform/desktop/AuthorityCopy.h"
#include "platform/text/TerminalText.h"

void RepairNetworkAtStartup(const std::wstring& tapConnectionName) {
    StartDhcpService();
    DeleteStaleSplitRoutes();
    DeleteLeftoverRoutes();
    // A table of our name that no socket of ours holds: one an earlier run
    // laid where the kernel refused nf_tables' owner flag (an owned one
    // went with its run), removed on our own socket; where nf_tables has
    // none, or no nf_tables is there, this costs one netlink request. One
    // that another program's socket owns is not ours: left, and said. Where
    // nf_tables cannot be asked (no descriptor, its netlink refused) a table
    // may be there, blocking IPv6 after we are gone: that is said, and the
    // start goes on.
    std::string said;
    switch (CreateNetworkSystem()->RemoveIpv6RejectTable(&said)) {
        case platform::Ipv6TableRemoval::kGone:
            break;
        case platform::Ipv6TableRemoval::kAnothers:
            platform::PrintTerminalLine(stderr, "IPv6 refusal: %s; it is left as it is", said.c_str());
            break;
        case platform::Ipv6TableRemoval::kStays:
            platform::PrintTerminalLine(stderr, "IPv6 refusal an earlier run left not removed: %s",
                                        said.c_str());
            break;
    }
    // Smart DNS's resolver that a killed run left running, and the files its
    // start wrote, whatever this start then does.
    CUnboundController::GetInstance()->RemoveLeftBehind();
    dnsconfig::ResetAtStartup();
    if (!tapConnectionName.empty()) ResetTapAddress(tapConnectionName);
    FlushDnsCache();
    platform::RemoveLeftAuthorityCopies();
}
