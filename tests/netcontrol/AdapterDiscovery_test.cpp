/*
 * Tests adapter discovery three ways: scoring over records handed in directly, detection over real
 * links with its results checked in the settings and the config file, and the choice of the best
 * default route. Every body runs through RunInOwnNetNamespace in a network namespace of its own,
 * so the links, routes and TUN devices it makes stay there. The body returns 0 when every check
 * holds and a nonzero code otherwise, and the outer EXPECT_EQ compares that code with 0.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <sstream>

#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdapterDiscovery.h"
#include "platform/network/TunDevice.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/ScopedAppFolder.h"

namespace {

AdapterRecord Rec(const wchar_t* name, const wchar_t* description, const wchar_t* address = L"0.0.0.0",
                  uint32_t type = 6) {
    AdapterRecord r;
    r.name = name;
    r.description = description;
    r.guid = std::wstring(L"g-") + name;
    r.address = address;
    r.type = type;
    return r;
}

// Scoring over given records; run in an empty namespace so the rename
// that follows a choice finds nothing to rename.
TEST(AdapterDiscovery, ScoringOfInjectedRecords) {
    // The scoring runs inside a fresh namespace so the rename that follows a choice finds no real
    // adapter to act on.
    int rc = RunInOwnNetNamespace([]() -> int {
        struct Case {
            std::vector<AdapterRecord> records;
            std::wstring tapName, localName;
            int tapCount;
        } cases[] = {
            {{Rec(L"A", L"TAP-Windows Adapter V9"), Rec(L"B", L"TAP-Windows Adapter V9 #2")}, L"B", L"", 2},
            {{Rec(L"A", L"TAP-Windows Adapter V9"), Rec(L"B", L"TAP-Windows Adapter V9 #2"),
              Rec(L"ORVEX 4", L"TAP-Win32 Adapter V9 #3")},
             L"ORVEX 4",
             L"",
             3},
            // "#12" scores 1, so "#3" beats it.
            {{Rec(L"A", L"TAP-Windows Adapter V9 #12"), Rec(L"B", L"tap-windows adapter v9 #3")},
             L"B",
             L"",
             2},
            {{Rec(L"A", L"TAP-Windows Adapter V9 #12"), Rec(L"B", L"TAP-Windows Adapter V9")}, L"A", L"", 2},
            // Our address wins over anything, the last such record.
            {{Rec(L"A", L"TAP-Windows Adapter V9 #9"), Rec(L"B", L"TAP-Windows Adapter V9", L"10.198.75.60")},
             L"B",
             L"",
             2},
            // "openvpn" in any case: a local candidate.
            {{Rec(L"V", L"TAP-Windows Adapter V9 for OpenVPN Connect")}, L"", L"V", 0},
            // Wireless with an address (10) beats a virtual Ethernet one (3).
            {{Rec(L"Virt", L"Hyper Virtual Ethernet Adapter", L"172.16.0.2"),
              Rec(L"Wifi", L"Wireless adapter wlp2s0", L"192.168.1.5", 71)},
             L"",
             L"Wifi",
             0},
            {{Rec(L"Wifi", L"Wireless adapter wlp2s0", L"192.168.1.5", 71),
              Rec(L"Virt", L"Hyper Virtual Ethernet Adapter", L"172.16.0.2")},
             L"",
             L"Wifi",
             0},
            // Physical without an address (2) loses to virtual with one (3).
            {{Rec(L"Eth", L"Ethernet adapter eno1"),
              Rec(L"Virt", L"Virtual Ethernet adapter v", L"172.16.0.2")},
             L"",
             L"Virt",
             0},
            // Other adapter types are not looked at.
            {{Rec(L"Odd", L"TAP-Windows Adapter V9", L"0.0.0.0", 24)}, L"", L"", 0},
        };
        // Cases are numbered from 1, so a mismatch in the third case returns 1003 and names the
        // failing case.
        int line = 0;
        for (auto& c : cases) {
            ++line;
            DetectedAdapters d;
            // The count starts at 5 rather than 0, so the check against 5 + tapCount proves
            // DetectAdaptersFrom adds the TAP candidates to the caller's count instead of
            // overwriting it.
            int count = 5;
            NS_CHECK(DetectAdaptersFrom(c.records, &d, &count));
            if (d.tapName != c.tapName || d.localName != c.localName || count != 5 + c.tapCount)
                return 1000 + line;
            // Every case expects the same fixed tunnel address and gateway, even the cases with no
            // TAP adapter at all.
            NS_CHECK(d.tapAddress == L"10.198.75.60" && d.tapGateway == L"10.198.75.61");
        }
        // Once all cases are done, the next free connection name is still "ORVEX 1", because the
        // empty namespace holds no adapter by that name.
        NS_CHECK(NextTapConnectionName() == L"ORVEX 1");
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// app_ is declared before dir_, so it is built first and its path already exists when dir_ is
// initialised from it.
class DiscoveryTest : public ::testing::Test {
protected:
    ScopedAppFolder app_{"discovery"};
    const std::string dir_ = app_.path();
};

TEST_F(DiscoveryTest, LocalLinkAndOurTunIntoTheSettings) {
    std::string config = dir_ + "/config/config.ini";
    // The host namespace's inode is read before entering the child, so the body can prove it
    // really runs somewhere else.
    ino_t host = NetNamespaceInode();
    int rc = RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(NetNamespaceInode() != host);
        NS_CHECK(BuildLocalLink() && BuildOurTun());
        NS_CHECK(Ip("link set orvex1 alias Local-Area-2"));
        // Routes that must not count as the default route.
        NS_CHECK(Ip("route prepend default via 10.198.75.61 dev orvex1 metric 0 onlink"));
        NS_CHECK(Ip("route add 0.0.0.0/1 via 192.168.50.1 dev lkv0"));
        NS_CHECK(Ip("route add default via 192.168.50.3 dev lkv0 metric 50"));

        // Here a successful detection returns 1. It fills the network settings that the following
        // checks read.
        NS_CHECK(DetectNetworkConfiguration() == 1);
        const NetworkSettings& s = CSettings::GetInstance().network;
        NS_CHECK(s.local_connection_name == L"lkv0" && s.local_connection_guid == L"lkv0");
        NS_CHECK(s.local_connection_index == LinkIndex("lkv0"));
        NS_CHECK(s.local_connection_ip == L"192.168.50.2" && s.local_connection_mask == L"255.255.255.0");
        NS_CHECK(s.local_connection_gateway == L"192.168.50.1");
        NS_CHECK(s.local_connection_shortest_r_nexthop == L"192.168.50.1");
        NS_CHECK(s.local_connection_shortest_r_ifindex == LinkIndex("lkv0"));
        NS_CHECK(s.local_connection_shortest_r_directhop == 0);
        // The TUN connection was renamed to the product word.
        NS_CHECK(s.tap_connection_name == L"ORVEX 1" && s.tap_connection_guid == L"orvex1");
        NS_CHECK(s.tap_connection_index == LinkIndex("orvex1"));
        NS_CHECK(s.tap_connection_ip == L"10.198.75.60");
        std::ifstream in(config);
        std::stringstream text;
        text << in.rdbuf();
        // The guid must also be in config.ini, so detection saves the settings to disk, not just
        // to memory.
        NS_CHECK(text.str().find("tap_connection_guid=orvex1") != std::string::npos);

        // No address until the device carries traffic.
        std::wstring address, mask, gateway;
        // Before the TUN is opened the look-up still succeeds, but it reports 0.0.0.0.
        NS_CHECK(FindAdapterAddresses(L"orvex1", &address, &mask, &gateway) && address == L"0.0.0.0");
        platform::TunDevice tun;
        // Opening the device is what makes its address visible. The same look-up then returns the
        // address and the mask.
        NS_CHECK(tun.Open("orvex1") == 0);
        NS_CHECK(FindAdapterAddresses(L"orvex1", &address, &mask, &gateway));
        NS_CHECK(address == L"10.198.75.60" && mask == L"255.255.255.0");
        // An unknown adapter name makes the look-up fail instead of returning empty fields.
        NS_CHECK(!FindAdapterAddresses(L"nosuch0", &address, &mask, &gateway));

        // No default route at all.
        NS_CHECK(Ip("route flush table main"));
        // With the main table flushed there is no default route at all, so the update resets the
        // index to -1 and clears the next hop.
        UpdateDefaultRouteInfo();
        NS_CHECK(s.local_connection_shortest_r_ifindex == -1 &&
                 s.local_connection_shortest_r_nexthop.empty());
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Only our own TUN devices are passed over when the local default route is
// chosen; another program's TUN whose name merely begins like ours is a
// real way out.
TEST(AdapterDiscovery, BestDefaultRouteSkipsOnlyOurTun) {
    ino_t host = NetNamespaceInode();
    int rc = RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(NetNamespaceInode() != host);
        NS_CHECK(BuildLocalLink() && BuildOurTun());
        // A second TUN, "orvexvpn", whose name starts like ours but which belongs to another
        // program.
        NS_CHECK(Ip("tuntap add dev orvexvpn mode tun") && Ip("link set orvexvpn up"));
        NS_CHECK(Ip("route del default via 192.168.50.1 dev lkv0"));
        NS_CHECK(Ip("route add default via 192.168.50.1 dev lkv0 metric 10"));
        // Our own TUN gets the lowest metric (1), the foreign TUN gets 5 and lkv0 gets 10.
        NS_CHECK(Ip("route prepend default dev orvex1 metric 1"));
        NS_CHECK(Ip("route prepend default dev orvexvpn metric 5"));
        // Our TUN is skipped despite its lowest metric, and the foreign TUN wins over lkv0 because
        // 5 is lower than 10.
        auto best = GetBestDefaultRoute(0);
        NS_CHECK(best && best->dwForwardIfIndex == (uint32_t)LinkIndex("orvexvpn"));
        NS_CHECK(Ip("route del default dev orvexvpn metric 5"));
        best = GetBestDefaultRoute(0);
        // With the foreign route gone, the only default route left that is not ours is lkv0's.
        NS_CHECK(best && best->dwForwardIfIndex == (uint32_t)LinkIndex("lkv0"));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
