/*
 * Checks the connect and disconnect steps in two ways. The first test compares the exact netsh,
 * route and tapinstall lines the builders produce for three flag sets. The second runs the real
 * operations in a network namespace of the test's own and reads the kernel and a temporary
 * resolv.conf back. That test is one ordered sequence: install the driver, lay address, route,
 * metric and DNS, show that links not ours are left alone, clear stale split routes, rename, give
 * everything back, then reinstall and remove. Later steps go by the link identity returned by
 * LayTapAddress, so the steps cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/Deployment.h"
#include "netcontrol/DnsConfig.h"
#include "netcontrol/ResolverFile.h"
#include "netcontrol/SystemCommands.h"
#include "platform/network/TunDevice.h"
#include "platform/winapi/IpHelper.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The cases below show what each set changes: kXp gives the "dns" keyword, a trailing blank and
// the x86 driver folder, kVista gives "dnsserver", and kSeven gives "dnsservers" with "no" and the
// x64 folder.
const CommandSystem kXp{false, false, false, false};
const CommandSystem kVista{true, true, false, true};
const CommandSystem kSeven{true, false, true, true};

// Each case pairs a built line with its full expected text, so a stray space or quote fails the
// test.
TEST(SystemCommandLines, ExactTexts) {
    struct Case {
        std::wstring got, want;
    } cases[] = {
        {BuildSetTapAddressLine(L"ORVEX 1", true, 1, L"10.198.75.60", L"255.255.255.0", L"10.198.75.61"),
         L"netsh interface ip set address name=\"ORVEX 1\" source=static addr=10.198.75.60 "
         L"mask=255.255.255.0 gateway=10.198.75.61 gwmetric=1"},
        {BuildSetTapAddressLine(L"ORVEX 1", false, 3, L"10.198.75.60", L"255.255.255.0", L"x"),
         L"netsh interface ip set address name=\"ORVEX 1\" source=static addr=10.198.75.60 "
         L"mask=255.255.255.0 gwmetric=3"},
        {BuildSetAddressDhcpLine(L"ORVEX 2"),
         L"netsh interface ip set address name=\"ORVEX 2\" source=dhcp gateway=none gwmetric=1"},
        {BuildResetTapAddressLine(L"ORVEX 1"),
         L"netsh interface ip set address name=\"ORVEX 1\" source=static addr=10.198.75.60 "
         L"mask=255.255.255.0 gateway=none gwmetric=1"},
        {BuildSetInterfaceMetricLine(L"ORVEX 1", 5, false),
         L"netsh interface ipv4 set interface \"ORVEX 1\" metric=5"},
        {BuildSetInterfaceMetricLine(L"ORVEX 1", 5, true),
         L"netsh interface ipv6 set interface \"ORVEX 1\" metric=5"},
        // Windows 7: "dnsservers", suffix "no"; XP: "dns" and a trailing blank.
        {BuildNetshSetPrimaryDnsLine(L"ORVEX 1", L"8.8.8.8", kSeven),
         L"netsh interface ip set dnsservers name=\"ORVEX 1\" static 8.8.8.8 primary no"},
        {BuildNetshSetPrimaryDnsLine(L"ORVEX 1", L"8.8.8.8", kXp),
         L"netsh interface ip set dns name=\"ORVEX 1\" static 8.8.8.8 primary "},
        {BuildNetshAddSecondaryDnsLine(L"ORVEX 1", L"8.8.4.4", kVista),
         L"netsh interface ip add dnsserver name=\"ORVEX 1\" 8.8.4.4 index=2 "},
        {BuildNetshAddSecondaryDnsLine(L"ORVEX 1", L"8.8.4.4", kSeven),
         L"netsh interface ip add dnsservers name=\"ORVEX 1\" 8.8.4.4 index=2 no"},
        {BuildRenameConnectionLine(L"Local Area Connection 3", L"ORVEX 1"),
         L"netsh interface set interface Name=\"Local Area Connection 3\" newname=\"ORVEX 1\""},
        {BuildRouteLine(L"delete 0.0.0.0 mask 128.0.0.0 10.198.75.61 metric 1"),
         L"route delete 0.0.0.0 mask 128.0.0.0 10.198.75.61 metric 1"},
        {BuildInstallTapDriverLine(L"/opt/Lark moor", kSeven),
         L"\"/opt/Lark moor\\tap-driver\\x64\\tapinstall.exe\" install \"/opt/Lark "
         L"moor\\tap-driver\\x64\\OemVista.inf\" tap0901"},
        {BuildInstallTapDriverLine(L"/opt/l", kXp),
         L"\"/opt/l\\tap-driver\\x86\\tapinstall.exe\" install \"/opt/l\\tap-driver\\x86\\OemWin2k.inf\" "
         L"tap0901"},
        {BuildRemoveTapDriverLine(L"/opt/l", true, kSeven),
         L"\"/opt/l\\tap-driver\\x64\\tapinstall.exe\" forceremove tap0901"},
        {BuildRemoveTapDriverLine(L"/opt/l", false, kXp),
         L"\"/opt/l\\tap-driver\\x86\\tapinstall.exe\" remove tap0901"},
        {GetNetshDnsKeyword(kXp) + GetNetshDnsKeyword(kVista) + GetNetshDnsKeyword(kSeven),
         L"dnsdnsserverdnsservers"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported, not just the first.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Binary mode and the whole buffer, so newlines are compared byte for byte; a file that cannot be
// opened reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The operations the connect and disconnect sequences run, against kernel state.
TEST(SystemCommandLines, OperationsActOnOurTunOnly) {
    // mkdtemp rewrites the X's in place, which is why this is a writable array and not a literal
    // pointer.
    char dir[] = "/tmp/lk-cmd-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string resolv = std::string(dir) + "/resolv.conf";
    // No trailing newline on purpose: the give-back must restore these exact bytes, while the
    // rewritten file ends in a newline.
    const std::string original = "search example.net\nnameserver 192.168.50.1\noptions edns0";
    { std::ofstream(resolv, std::ios::binary) << original; }
    // The host's namespace inode is taken before the switch, so the first check inside can prove
    // the body is not running on the host's links.
    ino_t host = NetNamespaceInode();
    int rc = RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(NetNamespaceInode() != host);
        // The DNS file backend and its saved copy are both pointed into the temporary folder, so
        // the host's resolver file is never written.
        CDeployment::GetInstance().Set("resolv_conf", resolv);
        dnsconfig::SetBackendForTest(dnsconfig::Backend::File);
        resolverfile::SetSavedPathForTest(std::string(dir) + "/resolv.conf.saved");
        NS_CHECK(BuildLocalLink());
        // A TUN of the same kind but not ours; it must survive every call below, including the
        // driver removal.
        NS_CHECK(Ip("tuntap add dev other0 mode tun"));

        InstallTapDriver(L"/opt/larkmoor");
        platform::Netlink nl;
        platform::LinkInfo link;
        NS_CHECK(nl.FindLinkByAlias("ORVEX 1", &link) == 0 && link.name == "orvex1" && link.kind == "tun");
        platform::TunDevice tun;
        // Held open until just before the driver is removed.
        NS_CHECK(tun.Open("orvex1") == 0);

        NS_CHECK(SetTapAddress(L"ORVEX 1", true, 1, L"10.198.75.60", L"255.255.255.0", L"10.198.75.61"));
        // Protocol 157 marks the default route as ours; the stale-route cleanup further down goes
        // by that mark.
        NS_CHECK(Contains(IpRoutes("dev orvex1"), "default via 10.198.75.61 proto 157 metric 1"));
        NS_CHECK(nl.FindLinkByName("orvex1", &link) == 0 && !platform::IsLinkDown(link.flags));
        std::string addr;
        NS_CHECK(Ip("-4 addr show dev orvex1", &addr) && Contains(addr, "10.198.75.60/24"));
        // The only IPv4 address.
        NS_CHECK(SetTapAddress(L"ORVEX 1", false, 1, L"10.198.76.60", L"255.255.255.0", L""));
        NS_CHECK(Ip("-4 addr show dev orvex1", &addr) && Contains(addr, "10.198.76.60/24") &&
                 !Contains(addr, "10.198.75.60"));
        std::optional<OurTun> laid =
            LayTapAddress(L"ORVEX 1", 1, Ipv4Address::FromOctets(10, 198, 75, 60),
                          Ipv4Address::MaskOfPrefix(24), Ipv4Address::FromOctets(10, 198, 75, 61));
        // The laid identity must match the index already read by name, since the give-back later
        // goes by this index and name, not by the alias.
        NS_CHECK(laid && laid->name == "orvex1" && laid->index == link.index);

        NS_CHECK(SetInterfaceMetricV4(L"ORVEX 1", 7));
        uint32_t metric = 0;
        // The metric is read back from the interface itself, by the index found earlier.
        NS_CHECK(platform::GetInterfaceMetric((uint32_t)link.index, &metric) && metric == 7);

        // With the file backend chosen above, the DNS way for our TUN is the resolver file.
        const dnsconfig::Way way = TapDnsWay(*laid);
        NS_CHECK(way.kind == dnsconfig::Way::kResolverFile);
        NS_CHECK(SetTapDns(way, L"10.198.75.61", L"8.8.4.4"));
        // The search and options lines stay where they were; the nameserver line is replaced by
        // the two given, in order.
        NS_CHECK(ReadAll(resolv) ==
                 "search example.net\nnameserver 10.198.75.61\nnameserver 8.8.4.4\noptions edns0\n");
        FlushDnsCache();

        // Other links are not ours: the lines run without effect.
        NS_CHECK(Ip("link set lkv0 alias Wired"));
        // By alias, by kernel name, and a foreign TUN: each call still reports success, yet no
        // 10.9.9.x route appears.
        NS_CHECK(SetTapAddress(L"Wired", true, 1, L"10.9.9.9", L"255.255.255.0", L"10.9.9.1"));
        NS_CHECK(SetTapAddress(L"lkv0", true, 1, L"10.9.9.9", L"255.255.255.0", L"10.9.9.1"));
        NS_CHECK(SetTapAddress(L"other0", true, 1, L"10.9.9.9", L"255.255.255.0", L"10.9.9.1"));
        NS_CHECK(!Contains(IpRoutes(), "10.9.9"));
        RenameConnection(L"Wired", L"ORVEX 9");
        // Renaming a link that is not ours sets no alias.
        NS_CHECK(nl.FindLinkByAlias("ORVEX 9", &link) == -ENODEV);
        SetAddressDhcp(L"");

        // Stale half-default routes of ours go; a foreign one stays.
        NS_CHECK(Ip("route add 0.0.0.0/1 via 10.198.75.61 metric 9 proto 157"));
        // Same gateway and prefix length, but protocol static, so it is not ours and must survive.
        NS_CHECK(Ip("route add 128.0.0.0/1 via 10.198.75.61 proto static"));
        NS_CHECK(DeleteStaleSplitRoutes());
        NS_CHECK(!Contains(IpRoutes(), "0.0.0.0/1") && Contains(IpRoutes(), "128.0.0.0/1"));

        RenameConnection(L"ORVEX 1", L"ORVEX 2");
        // Renaming ours changes only the alias; the kernel name stays orvex1.
        NS_CHECK(nl.FindLinkByAlias("ORVEX 2", &link) == 0 && link.name == "orvex1");

        // Withdrawal: DNS, route and link state go, by the link laid on
        // whatever its name says now.
        NS_CHECK(IsGone(GiveBackResolverFile()));
        // Compared with the original bytes, including the missing final newline.
        NS_CHECK(ReadAll(resolv) == original);
        // An empty Way is passed because the resolver file was already given back; the DNS part
        // still reports gone.
        TapAddressReset reset = ResetTapAddress(*laid, dnsconfig::Way{});
        NS_CHECK(IsGone(reset.address) && IsGone(reset.dns));
        NS_CHECK(!Contains(IpRoutes(), "default via 10.198.75.61"));
        // The link itself stays but is left down.
        NS_CHECK(nl.FindLinkByName("orvex1", &link) == 0 && platform::IsLinkDown(link.flags));

        InstallTapDriver(L"/opt/larkmoor");
        // "ORVEX 2" is taken by orvex1's alias: the next is orvex3.
        NS_CHECK(LinkIndex("orvex2") == 0);
        NS_CHECK(nl.FindLinkByName("orvex3", &link) == 0 && link.alias == "ORVEX 3");
        tun.Close();
        // true removes every TUN of ours, both orvex1 and orvex3, while other0 and lkv0 remain.
        RemoveTapDriver(L"/opt/larkmoor", true);
        NS_CHECK(LinkIndex("orvex1") == 0 && LinkIndex("orvex3") == 0);
        NS_CHECK(LinkIndex("other0") != 0 && LinkIndex("lkv0") != 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Cleanup runs on the host side, after the namespace body has returned.
    unlink(resolv.c_str());
    rmdir(dir);
}

}  // namespace
