// The give-back of what a connect laid on its TUN, against the kernel in a
// network namespace of the test's own. It goes by the link laid on, its
// index and name together: another program's link made under our name and
// alias after ours went is never touched. And it goes by the kernel's
// answers, which a relay between the network system's socket and the
// kernel refuses or loses on demand: a look-up that got no answer is not a
// link gone, a refused delete is not a route gone (until the link going
// down takes it, as the kernel shows), a refused link-down is a link that
// stays up.
#include <gtest/gtest.h>

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netcontrol/DnsConfig.h"
#include "netcontrol/NetworkSystem.h"
#include "netcontrol/SystemCommands.h"
#include "netcontrol/TunDriver.h"
#include "netcontrol/TunnelAddresses.h"
#include "platform/files/RunFolder.h"
#include "platform/network/TunDevice.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/platform/netlink/KernelStandIn.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/TempFolder.h"

namespace {

using kernel_stand_in::Verdict;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The link's IFF_* flags; 0 when there is none of that name.
unsigned LinkFlags(const std::string& name) {
    platform::Netlink nl;
    platform::LinkInfo link;
    return nl.FindLinkByName(name, &link) == 0 ? link.flags : 0;
}

// The world a connect leaves: orvex1 ("ORVEX 1") open, with the tunnel's
// address and our gateway route, and its DNS set through resolvectl (a
// recording stand-in) on the link laid on; the record of that link in a
// run folder of the test's. Runs `body` with the link laid on and the way.
int WithLaidTun(TempFolder& run, std::vector<std::string>* reverts,
                const std::function<int(const OurTun&, const dnsconfig::Way&)>& body) {
    return RunInOwnNetNamespace([&]() -> int {
        platform::SetSingleInstanceFolder(run.path() + "/run");
        dnsconfig::SetBackendForTest(dnsconfig::Backend::Resolvectl);
        dnsconfig::SetResolvectlRunnerForTest([reverts](const std::vector<std::string>& argv) {
            if (argv.size() == 3 && argv[1] == "revert") reverts->push_back(argv[2]);
            return 0;
        });
        NS_CHECK(BuildLocalLink() && InstallOurTun() == "orvex1");
        platform::TunDevice device;
        NS_CHECK(device.Open("orvex1") == 0);
        std::optional<OurTun> laid =
            LayTapAddress(L"ORVEX 1", 5000, tunnel::kAddress, tunnel::kMask, tunnel::kGateway);
        NS_CHECK(laid && laid->name == "orvex1");
        NS_CHECK(Has(OurRoutes(), "default via 10.198.75.61 dev orvex1"));
        const dnsconfig::Way way = TapDnsWay(*laid);
        NS_CHECK(way.kind == dnsconfig::Way::kResolvectl && SetTapDns(way, L"10.198.75.61", L""));
        return body(*laid, way);
    });
}

// Our TUN deleted while connected, and another program's TUN made under
// our name with our alias, its address, up, with a default route of its
// own: the give-back finds the link it laid on gone, so it is "gone" for
// us (nothing named), and the other program's link keeps its address, its
// route, its state and its alias. What resolvectl set went with our link:
// forgotten, no revert of a name that is not ours any more.
TEST(TunGiveBack, AnotherProgramsLinkOfOurNameAndAliasIsNeverTouched) {
    TempFolder run("tun-giveback");
    std::vector<std::string> reverts;
    EXPECT_EQ(0, WithLaidTun(run, &reverts, [&](const OurTun& laid, const dnsconfig::Way& way) -> int {
                  NS_CHECK(Ip("link del orvex1"));
                  platform::Netlink nl;
                  NS_CHECK(Ip("tuntap add dev orvex1 mode tun") &&
                           nl.SetAlias(int(if_nametoindex("orvex1")), "ORVEX 1") == 0);
                  platform::TunDevice theirs;
                  NS_CHECK(theirs.Open("orvex1") == 0);
                  NS_CHECK(Ip("addr add 10.198.75.60/24 dev orvex1") && Ip("link set orvex1 up"));
                  NS_CHECK(Ip("route add default via 10.198.75.61 dev orvex1 metric 5000 proto static"));
                  const std::string before = IpRoutes("dev orvex1");
                  NS_CHECK(int(if_nametoindex("orvex1")) != laid.index);
                  TapAddressReset reset = ResetTapAddress(laid, way);
                  NS_CHECK(IsGone(reset.address) && IsGone(reset.dns));
                  NS_CHECK(IpRoutes("dev orvex1") == before && Has(before, "default via 10.198.75.61"));
                  std::string link;
                  NS_CHECK(Ip("-o addr show dev orvex1", &link) && Has(link, "10.198.75.60/24"));
                  NS_CHECK((LinkFlags("orvex1") & IFF_UP) != 0);
                  NS_CHECK(Ip("-o link show dev orvex1", &link) && Has(link, "alias ORVEX 1"));
                  NS_CHECK(reverts.empty());
                  return 0;
              }));
}

// The network system's own answers, the kernel's requests refused or lost
// by a relay: each row's give-back of the laid TUN, what it answers for
// the link, and what the kernel shows afterwards. resolvectl's settings
// are reverted by their name whenever the link is not known to be gone,
// a look-up without an answer too.
TEST(TunGiveBack, TheKernelsAnswersDecideWhatIsGivenBack) {
    auto is = [](uint16_t type, int family = -1) {
        return [type, family](const nlmsghdr* h) {
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            return h->nlmsg_type == type && (family < 0 || route->rtm_family == family);
        };
    };
    auto refusing = [](std::vector<std::function<bool(const nlmsghdr*)>> which, Verdict::What what) {
        return [which, what](const nlmsghdr* h) {
            for (const auto& match : which)
                if (match(h)) return Verdict{what, EPERM};
            return Verdict{};
        };
    };
    struct Row {
        const char* name;
        kernel_stand_in::Judge judge;
        GiveBackAnswer address;
        bool linkUp;     // afterwards
        bool routeLeft;  // our gateway route, afterwards
        // RemoveTunGateway's own answer, asked first (null: not asked).
        std::optional<GiveBackAnswer> gatewayDelete = std::nullopt;
    };
    const Row rows[] = {
        {"nothing refused", {}, GiveBackAnswer::kGone, false, false},
        // Our route is ours by its protocol: deleted all the same.
        {"the look-up lost", refusing({is(RTM_GETLINK)}, Verdict::kLose), GiveBackAnswer::kNotAnswered, true,
         false},
        {"the look-up refused", refusing({is(RTM_GETLINK)}, Verdict::kRefuse), GiveBackAnswer::kNotAnswered,
         true, false},
        // The link going down took the route: what the kernel lists says so.
        {"the gateway's delete refused", refusing({is(RTM_DELROUTE, AF_INET)}, Verdict::kRefuse),
         GiveBackAnswer::kGone, false, false, GiveBackAnswer::kStays},
        {"the link-down refused", refusing({is(RTM_NEWLINK)}, Verdict::kRefuse), GiveBackAnswer::kStays, true,
         false},
        {"both refused", refusing({is(RTM_DELROUTE, AF_INET), is(RTM_NEWLINK)}, Verdict::kRefuse),
         GiveBackAnswer::kStays, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder run("tun-giveback");
        std::vector<std::string> reverts;
        EXPECT_EQ(0, WithLaidTun(run, &reverts, [&](const OurTun& laid, const dnsconfig::Way& way) -> int {
                      kernel_stand_in::HeldAnswers relay(NETLINK_ROUTE);
                      NS_CHECK(relay.IsRunning());
                      relay.SetJudge(row.judge);
                      std::unique_ptr<INetworkSystem> system =
                          CreateNetworkSystem(std::make_unique<platform::Netlink>(relay.StandIn(300)));
                      if (row.gatewayDelete) NS_CHECK(system->RemoveTunGateway(laid) == *row.gatewayDelete);
                      TapAddressReset reset = ResetTapAddress(*system, laid, way);
                      NS_CHECK(reset.address == row.address);
                      NS_CHECK(IsGone(reset.dns) && reverts == std::vector<std::string>{"orvex1"});
                      NS_CHECK(((LinkFlags("orvex1") & IFF_UP) != 0) == row.linkUp);
                      NS_CHECK(Has(OurRoutes(), "default via 10.198.75.61") == row.routeLeft);
                      return 0;
                  }));
    }
}

}  // namespace
