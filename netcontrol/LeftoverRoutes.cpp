/*
 * Lists IPv6 and then IPv4 main-table routes over one netlink socket. It deletes each route that
 * carries our route protocol and counts only the deletes the kernel confirmed with 0.
 */
#include "netcontrol/LeftoverRoutes.h"

#include <vector>

#include "platform/netlink/Netlink.h"

namespace {

int DeleteLeftoverIpv6Routes(platform::Netlink& nl) {
    std::vector<platform::Route6Info> routes;
    // A failed IPv6 listing counts as none deleted, and the IPv4 pass still runs.
    if (nl.DumpRoutes6(&routes) != 0) return 0;
    int deleted = 0;
    for (const platform::Route6Info& r : routes)
        if (r.protocol == platform::kOurRouteProtocol) deleted += nl.DeleteRoute6(r) == 0 ? 1 : 0;
    return deleted;
}

}  // namespace

int DeleteLeftoverRoutes() {
    platform::Netlink nl;
    if (!nl.IsOpen()) return 0;
    int deleted = DeleteLeftoverIpv6Routes(nl);
    std::vector<platform::RouteInfo> routes;
    if (nl.DumpRoutes(&routes) != 0) return deleted;
    std::vector<platform::RouteRequest> ours;
    for (const platform::RouteInfo& r : routes)
        if (r.protocol == platform::kOurRouteProtocol) ours.push_back(platform::RouteRequest{r, true});
    // With nothing of ours there is no batch to send, and the IPv6 count is returned as it is.
    if (ours.empty()) return deleted;
    std::vector<int> results;
    if (nl.DeleteRoutes(ours, &results) != 0) return deleted;
    // IPv4 deletes go out as one batch; each result of 0 adds one, and a failed batch adds none.
    for (int result : results) deleted += result == 0 ? 1 : 0;
    return deleted;
}
