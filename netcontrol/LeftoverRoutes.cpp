#include "netcontrol/LeftoverRoutes.h"

#include <vector>

#include "platform/Netlink.h"

int DeleteLeftoverRoutes() {
    platform::Netlink nl;
    std::vector<platform::RouteInfo> routes;
    if (!nl.IsOpen() || nl.DumpRoutes(&routes) != 0) return 0;
    std::vector<platform::RouteRequest> ours;
    for (const platform::RouteInfo& r : routes)
        if (r.protocol == platform::kOurRouteProtocol) ours.push_back(platform::RouteRequest{r, true});
    if (ours.empty()) return 0;
    std::vector<int> results;
    if (nl.DeleteRoutes(ours, &results) != 0) return 0;
    int deleted = 0;
    for (int result : results) deleted += result == 0 ? 1 : 0;
    return deleted;
}
