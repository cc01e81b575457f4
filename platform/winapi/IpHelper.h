// IP Helper-shaped calls over the netlink layer: the forward table, route
// rows, the address table and the interface that owns an address, and a
// table of interface metrics. The one adapter between the route manager's
// rows and the kernel's routes.
//
// Rows carry addresses in network order. Routes created here carry our
// route protocol (Netlink.h), whatever dwForwardProto says; deletes name
// it. Linux has no per-interface route metric of its own, so interface
// metrics live in a process-wide table of this layer: an interface never
// set reads 0. Every call opens its own netlink socket and is thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/netlink/Netlink.h"

struct MIB_IPFORWARDROW {
    uint32_t dwForwardDest = 0;
    uint32_t dwForwardMask = 0;
    uint32_t dwForwardPolicy = 0;
    uint32_t dwForwardNextHop = 0;
    uint32_t dwForwardIfIndex = 0;
    uint32_t dwForwardType = 4;   // 3 direct (no gateway), 4 indirect
    uint32_t dwForwardProto = 3;  // the kernel's rtm_protocol when read back
    uint32_t dwForwardAge = 0;
    uint32_t dwForwardNextHopAS = 0;
    uint32_t dwForwardMetric1 = 0;
    uint32_t dwForwardMetric2 = 0xFFFFFFFF;
    uint32_t dwForwardMetric3 = 0xFFFFFFFF;
    uint32_t dwForwardMetric4 = 0xFFFFFFFF;
    uint32_t dwForwardMetric5 = 0xFFFFFFFF;
};

struct MIB_IPADDRROW {
    uint32_t dwAddr = 0;
    uint32_t dwIndex = 0;
    uint32_t dwMask = 0;
};

namespace platform {

// Main-table IPv4 unicast routes; false when the table cannot be read.
bool GetIpForwardTable(std::vector<MIB_IPFORWARDROW>* rows);
// 0 or -errno; an identical route of ours already present is 0.
int CreateIpForwardEntry(const MIB_IPFORWARDROW& row);
// Deletes our route with this destination/mask, next hop (type 4) and
// interface, at the row's metric. 0 or -errno.
int DeleteIpForwardEntry(const MIB_IPFORWARDROW& row);
RouteInfo RouteFromRow(const MIB_IPFORWARDROW& row);

bool GetIpAddrTable(std::vector<MIB_IPADDRROW>* rows);
// The interface that owns this address (network order), the first row of
// the address table that has it; false when none does or the table cannot
// be read.
bool GetInterfaceIndexByAddress(uint32_t address, uint32_t* index);

// Interface metrics (0 when never set). Get fails for a link that does not
// exist.
bool GetInterfaceMetric(uint32_t ifIndex, uint32_t* metric);
void SetInterfaceMetric(uint32_t ifIndex, uint32_t metric);

}  // namespace platform
