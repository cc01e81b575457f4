#include "netcontrol/IpHelperWrappers.h"

#include <arpa/inet.h>

#include "platform/Netlink.h"

bool ParseDottedIPv4(const char* text, uint32_t* networkOrder) {
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *networkOrder = a.s_addr;
    return true;
}

bool GetIpForwardTableAlloc(std::vector<MIB_IPFORWARDROW>* table) {
    return platform::GetIpForwardTable(table);
}

bool GetInterfaceIndexByAddress(const char* address, uint32_t* index) {
    uint32_t a;
    if (!ParseDottedIPv4(address, &a)) return false;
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

bool DeleteForwardEntry(const char* destination, const char* mask, const char* nextHop,
                        uint32_t ifIndex) {
    if (!destination || !*destination || !mask || !*mask || !nextHop) return false;
    MIB_IPFORWARDROW row;
    if (!ParseDottedIPv4(destination, &row.dwForwardDest) ||
        !ParseDottedIPv4(mask, &row.dwForwardMask))
        return true;
    // An empty next hop: the route was laid without a gateway.
    if (!*nextHop)
        row.dwForwardType = 3;
    else if (!ParseDottedIPv4(nextHop, &row.dwForwardNextHop))
        return true;
    row.dwForwardIfIndex = ifIndex;
    platform::RouteInfo r = platform::RouteFromRow(row);
    if (r.prefix < 0) return true;
    // Any metric: the row we would match was built with one we do not know.
    platform::Netlink nl;
    nl.DeleteRoute(platform::RouteRequest{r, false});
    return true;
}

std::unique_ptr<MIB_IPFORWARDROW> GetBestDefaultRoute(uint32_t destination) {
    std::vector<MIB_IPFORWARDROW> rows;
    if (destination != 0 || !platform::GetIpForwardTable(&rows)) return nullptr;
    std::vector<platform::LinkInfo> links;
    platform::Netlink nl;
    if (nl.DumpLinks(&links) != 0) return nullptr;
    auto isOurTun = [&](uint32_t index) {
        for (const auto& l : links)
            if ((uint32_t)l.index == index) return l.kind == "tun" && l.name.rfind("orvex", 0) == 0;
        return false;
    };
    const MIB_IPFORWARDROW* best = nullptr;
    for (const auto& r : rows) {
        if (r.dwForwardDest != 0 || r.dwForwardMask != 0 || isOurTun(r.dwForwardIfIndex)) continue;
        if (!best || r.dwForwardMetric1 < best->dwForwardMetric1) best = &r;
    }
    return best ? std::make_unique<MIB_IPFORWARDROW>(*best) : nullptr;
}
