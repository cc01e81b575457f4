/*
 * Translates between IP Helper-shaped rows and the netlink layer's routes and addresses. Each
 * table read dumps through a fresh Netlink object and clears the caller's vector only after the
 * dump succeeds, so a failed read leaves the vector as it was. Route create and delete both build
 * their request through RouteFromRow and refuse a mask whose prefix comes back negative. Interface
 * metrics are kept in a mutex-guarded map of this file, never written to the kernel.
 */
#include "platform/winapi/IpHelper.h"

#include <arpa/inet.h>
#include <errno.h>

#include <map>
#include <mutex>

namespace platform {

namespace {

std::mutex g_metricLock;
std::map<uint32_t, uint32_t> g_metrics;

}  // namespace

bool GetIpForwardTable(std::vector<MIB_IPFORWARDROW>* rows) {
    Netlink nl;
    std::vector<RouteInfo> routes;
    if (nl.DumpRoutes(&routes) != 0) return false;
    rows->clear();
    for (const auto& r : routes) {
        if (r.type != 1) continue;  // unicast only
        MIB_IPFORWARDROW row;
        row.dwForwardDest = r.destination;
        row.dwForwardMask = PrefixToMask(r.prefix);
        row.dwForwardNextHop = r.gateway;
        row.dwForwardIfIndex = (uint32_t)r.oif;
        // A zero gateway means an on-link route (type 3); any gateway makes it indirect (4).
        row.dwForwardType = r.gateway ? 4 : 3;
        row.dwForwardProto = r.protocol;
        row.dwForwardMetric1 = r.metric;
        rows->push_back(row);
    }
    return true;
}

RouteInfo RouteFromRow(const MIB_IPFORWARDROW& row) {
    RouteInfo r;
    r.destination = row.dwForwardDest;
    r.prefix = MaskToPrefix(row.dwForwardMask);
    // A direct row drops its next hop, so a leftover gateway value in a type 3 row cannot turn it
    // into a gatewayed route.
    r.gateway = row.dwForwardType == 3 ? 0 : row.dwForwardNextHop;
    r.oif = (int)row.dwForwardIfIndex;
    r.metric = row.dwForwardMetric1;
    r.protocol = kOurRouteProtocol;
    return r;
}

int CreateIpForwardEntry(const MIB_IPFORWARDROW& row) {
    RouteInfo r = RouteFromRow(row);
    if (r.prefix < 0) return -EINVAL;
    Netlink nl;
    return nl.AddRoute(r);
}

int DeleteIpForwardEntry(const MIB_IPFORWARDROW& row) {
    RouteInfo r = RouteFromRow(row);
    if (r.prefix < 0) return -EINVAL;
    Netlink nl;
    return nl.DeleteRoute(RouteRequest{r, true});
}

bool GetIpAddrTable(std::vector<MIB_IPADDRROW>* rows) {
    Netlink nl;
    std::vector<AddressInfo> addresses;
    if (nl.DumpAddresses(&addresses) != 0) return false;
    rows->clear();
    for (const auto& a : addresses)
        rows->push_back(MIB_IPADDRROW{a.address, (uint32_t)a.index, PrefixToMask(a.prefix)});
    return true;
}

bool GetInterfaceIndexByAddress(uint32_t address, uint32_t* index) {
    std::vector<MIB_IPADDRROW> rows;
    if (!GetIpAddrTable(&rows)) return false;
    for (const auto& r : rows) {
        if (r.dwAddr == address) {
            *index = r.dwIndex;
            return true;
        }
    }
    return false;
}

bool GetInterfaceMetric(uint32_t ifIndex, uint32_t* metric) {
    Netlink nl;
    LinkInfo link;
    // The link info is only a check that the index exists; the metric comes from the local map, 0
    // when never set.
    if (nl.GetLink((int)ifIndex, &link) != 0) return false;
    std::lock_guard<std::mutex> hold(g_metricLock);
    auto it = g_metrics.find(ifIndex);
    *metric = it == g_metrics.end() ? 0 : it->second;
    return true;
}

void SetInterfaceMetric(uint32_t ifIndex, uint32_t metric) {
    std::lock_guard<std::mutex> hold(g_metricLock);
    // No link check here: a metric can be stored for an index that does not exist yet, and a
    // second call simply overwrites it.
    g_metrics[ifIndex] = metric;
}

}  // namespace platform
