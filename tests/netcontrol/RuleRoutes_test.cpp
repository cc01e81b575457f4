// Rule files through LoadRules and the route manager into the kernel, in a
// network namespace of the test's own: a veth pair is the local link and
// our TUN device the tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <set>
#include <tuple>

#include "NetcontrolTestSupport.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/RouterMgr.h"
#include "netcontrol/TunDriver.h"
#include "platform/netlink/Netlink.h"
#include "platform/network/TunDevice.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

using Route = std::tuple<std::string, int, std::string>;  // destination, prefix, gateway

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr a{networkOrder};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// Main-table routes with the given protocol.
std::set<Route> RoutesOf(uint8_t protocol) {
    platform::Netlink nl;
    std::vector<platform::RouteInfo> routes;
    std::set<Route> found;
    if (nl.DumpRoutes(&routes) != 0) return {{"dump failed", 0, ""}};
    for (const auto& r : routes)
        if (r.protocol == protocol)
            found.emplace(Dotted(r.destination), r.prefix, r.gateway ? Dotted(r.gateway) : "");
    return found;
}

constexpr uint8_t kStaticProtocol = 4;  // RTPROT_STATIC, what `ip route add` writes

TEST(RuleRoutes, GoodRuleLinesLandInTheKernelForBothFlags) {
    TempProgramFolder folder;
    const std::string body =
        "10.1.0.0/16\n"
        "10.1.0.0/24\n"  // repeated address: the first line stays
        "10.2.0.0/16\n"
        "1.2.3.4\n"
        "junk\n"  // skipped by the parser
        "1.2.4.0/33\n"
        "10.3.0.1/16\n"    // host bits set: refused by the route manager
        "010.4.0.0/16\n";  // inet_addr reads octal; not strict dotted IPv4
    WriteFile(folder.Rules("direct.rules"), "#Direct,D,1,1,1,x\n" + body);
    WriteFile(folder.Rules("tunnel.rules"), "#Tunnel,T,0,0,2,x\n" + body);

    int result = RunInOwnNetNamespace([&]() -> int {
        if (!Ip("link add lkv0 type veth peer name lkv1") || !Ip("addr add 192.168.50.2/24 dev lkv0") ||
            !Ip("link set lkv0 up") || !Ip("link set lkv1 up"))
            return __LINE__;
        std::string tun = InstallOurTun();
        platform::TunDevice device;
        if (tun.empty() || device.Open(tun) != 0 || device.SetUp() != 0 ||
            !Ip("addr add 10.198.75.60/24 dev " + tun))
            return __LINE__;
        if (!Ip("route add 10.1.0.0/16 via 192.168.50.1 metric 1")) return __LINE__;
        const std::set<Route> foreign = RoutesOf(kStaticProtocol);

        CProxyModeMgr* modes = CProxyModeMgr::GetInstance();
        testing::internal::CaptureStderr();
        if (modes->LoadRuleFiles(Utf8ToWideString(folder.path()).c_str(), 0) != 5) return __LINE__;
        COrvexRouteMgr routes;
        for (size_t index : {3u, 4u}) {
            CProxyModeItem* mode = modes->GetModeList()[index].get();
            if (mode->LoadRules() != 5) return __LINE__;
            const std::string gateway = mode->bypass ? "192.168.50.1" : "10.198.75.61";
            if (!routes.Init("192.168.50.1", if_nametoindex("lkv0"), 0, "10.198.75.61",
                             if_nametoindex(tun.c_str()), 0))
                return __LINE__;
            if (routes.AddRuleRoutes(mode->rules, mode->bypass ? 0 : 1) != 3) return __LINE__;
            std::set<Route> expected{
                {"1.2.3.4", 32, gateway}, {"10.1.0.0", 16, gateway}, {"10.2.0.0", 16, gateway}};
            if (RoutesOf(platform::kOurRouteProtocol) != expected) return __LINE__;
            if (!IsGone(routes.DeleteIpv4Routes()) || !RoutesOf(platform::kOurRouteProtocol).empty())
                return __LINE__;
            if (RoutesOf(kStaticProtocol) != foreign) return __LINE__;
        }
        testing::internal::GetCapturedStderr();
        CProxyModeMgr::DestroyInstance();
        RemoveOurTuns();
        return 0;
    });
    EXPECT_EQ(result, 0) << "failed at line " << result;
}

}  // namespace
