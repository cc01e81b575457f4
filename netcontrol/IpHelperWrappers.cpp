/*
 * Reads the kernel's route and address tables through the platform layer. From them it finds the
 * interface that owns an IPv4 address, and the lowest-metric default route. That search also lists
 * links over netlink so that routes through our own TUN devices can be left out.
 */
#include "netcontrol/IpHelperWrappers.h"

#include "netcontrol/TunDriver.h"
#include "platform/netlink/Netlink.h"

bool GetIpForwardTableAlloc(std::vector<MIB_IPFORWARDROW>* table) {
    return platform::GetIpForwardTable(table);
}

bool GetInterfaceIndexByAddress(Ipv4Address address, uint32_t* index) {
    // The address table's dwAddr is compared with the address in network order.
    const uint32_t a = address.NetworkOrder();
    std::vector<MIB_IPADDRROW> rows;
    if (!platform::GetIpAddrTable(&rows)) return false;
    for (const auto& r : rows) {
        if (r.dwAddr == a) {
            *index = r.dwIndex;
            return true;
        }
    }
    return false;
}

bool GetInterfaceMetric(uint32_t ifIndex, uint32_t* metric) {
    return platform::GetInterfaceMetricValue(ifIndex, metric);
}

std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination) {
    std::vector<MIB_IPFORWARDROW> rows;
    // Any destination other than 0, a failed route listing or a failed link listing gives null.
    if (destination != 0 || !platform::GetIpForwardTable(&rows)) return nullptr;
    std::vector<platform::LinkInfo> links;
    platform::Netlink nl;
    if (nl.DumpLinks(&links) != 0) return nullptr;
    auto isOurTun = [&](uint32_t index) {
        for (const auto& l : links)
            if ((uint32_t)l.index == index) return IsOurTun(l);
        return false;
    };
    const MIB_IPFORWARDROW* best = nullptr;
    for (const auto& r : rows) {
        if (r.dwForwardDest != 0 || r.dwForwardMask != 0 || isOurTun(r.dwForwardIfIndex)) continue;
        // Only a strictly lower metric replaces the current best, so among equal metrics the first
        // in table order wins.
        if (!best || r.dwForwardMetric1 < best->dwForwardMetric1) best = &r;
    }
    return best ? std::make_unique<MIB_IPFORWARDROW>(*best) : nullptr;
}
