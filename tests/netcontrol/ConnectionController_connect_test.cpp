// The connection controller's connect against recording doubles of the
// engine, the relay switches, the testers, the system commands and the
// view, with the real route manager, settings, node and mode managers: the
// failure epilogue, the routes it lays and their decisions, smart DNS,
// web-browser mode and the refusals of the connect command.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "foundation/Translate.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "node/LocalHosts.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/process/ChildProcess.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"
#include "tests/support/NftTool.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace connection_controller_fixture;

// One row of the failure table: a name for the trace, a step that breaks the world before the
// controller exists, the status texts the view must show, the one box expected (none when the
// string is empty) and whether the adapter got an address before the failure.
struct FailureRow {
    const char* name;
    // Runs after the world is built and before the controller is made. It can change the node, the
    // routes or the settings, or set the fake system's counters and its afterDetect hook.
    std::function<void(World&, FakeSystem&)> arrange;
    Texts status;
    std::string box;  // empty: none
    // True only for rows that fail after the adapter has been addressed, so the epilogue must also
    // call ResetTapAddress; rows that stop earlier must call neither.
    bool tapAddressSet;
};

// Whichever stage stops the connect, the end is the same: disconnected state, only the Before
// Connect event, engine stopped, relay off, no route of ours and the controls enabled again.
TEST(ConnectionController, EveryFailurePointEndsInTheSameEpilogue) {
    // Compared as a whole string, so every space and line break here must match the box exactly.
    const std::string kLongBox =
        "Basic routing information is missing! \n\nMaybe your computer does not  have any network "
        "connection.\nPlease restart this program and try again.";
    // Rows run in the order the connect meets them. Later rows build their status with
    // With(kThroughTcp, …) or With(kThroughEngine, …), which join the texts shared up to that
    // stage with the row's own.
    const std::vector<FailureRow> rows = {
        {"no node",
         [](World&, FakeSystem&) { CNodeMgr::GetInstance()->ClearCurrentNode(); },
         {"You have not purchased any packages yet, can not start proxy engine."},
         "You have not purchased any packages yet, can not start proxy engine.",
         false},
        {"maintenance",
         [](World& w, FakeSystem&) { w.node->status = 0; },
         {"The server node you selected is now undergoing maintenance."},
         "The server node you selected is now undergoing maintenance, please select another server node.",
         false},
        {"no default route",
         [](World&, FakeSystem&) { Ip("route del default"); },
         {"Getting basic network configuration...", "Basic routing information is missing"},
         kLongBox,
         false},
        {"host only spaces",
         [](World& w, FakeSystem&) { w.node->host = "   "; },
         {"Getting basic network configuration...", "Loading proxy mode...",
          "Resolving SS server's domain name...", "Can not resolve SS server's domain name"},
         "Can not resolve SS server's domain name",
         false},
        {"tcp test fails", [](World&, FakeSystem& s) { s.tcpPasses = 0; },
         With(kThroughTcp, {"TCP connection test has failed, please switch a new node and try agian."}), "",
         false},
        {"http node has no tester", [](World& w, FakeSystem&) { w.node->type = kNodeHttp; },
         With(kThroughTcp, {"TCP connection test has failed, please switch a new node and try agian."}), "",
         false},
        {"engine does not start", [](World&, FakeSystem& s) { s.engineStarts = 0; },
         With(kThroughEngine, {"Launch TUN service failed."}), "Launch TUN service failed.", true},
        {"empty TAP name",
         [](World&, FakeSystem& s) {
             // Cleared after network detection, so the name is missing only when the engine stage
             // reads it. This row fails with the same texts as a failed engine start, but before
             // any address is set.
             s.afterDetect = [] { CSettings::GetInstance().network.tap_connection_name.clear(); };
         },
         With(kThroughEngine, {"Launch TUN service failed."}), "Launch TUN service failed.", false},
        {"adapter never up", [](World&, FakeSystem& s) { s.adapterUp = false; },
         With(kThroughEngine, {"Verifying connection's status...",
                               "TUN virtual network interface status is abnormal, please try agian."}),
         "TUN virtual network interface status is abnormal, please try agian.", true},
        {"route manager refuses",
         [](World&, FakeSystem& s) {
             // Set after detection so that detection succeeds and only the route manager's
             // initialisation refuses, after the adapter is up and addressed.
             s.afterDetect = [] {
                 // No interface is expected to have this index, so the route manager cannot find
                 // the interface the setting names.
                 CSettings::GetInstance().network.local_connection_shortest_r_ifindex = 9999;
             };
         },
         With(kThroughEngine, {"Verifying connection's status...", "Configging network...",
                               "The route manager is failed to initialize."}),
         "The route manager is failed to initialize.", true},
    };
    // Each row gets a fresh world from InWorld, so no change made by one row reaches the next.
    for (const auto& row : rows) {
        // SCOPED_TRACE labels gtest failures raised inside the lambda; the streamed row.name
        // labels a failing EXPECT_EQ on InWorld's result.
        SCOPED_TRACE(row.name);
        // InWorld's result must be 0; the Expect calls inside decide it.
        EXPECT_EQ(0, InWorld([&](World& w) {
                      FakeSystem system;
                      RecordingView view;
                      // The recording sink collects the boxes the controller raises, and Boxes()
                      // reads them back.
                      platform::RecordingMessageBoxSink boxes;
                      // While this scope lives, message boxes go to the recording sink instead of
                      // being shown.
                      platform::ScopedMessageBoxSink scope(&boxes);
                      // Arranged before the controller is constructed, so the controller sees the
                      // broken world from its first step.
                      row.arrange(w, system);
                      {
                          // The controller lives only in this block, so it is destroyed before the
                          // lambda returns.
                          CConnectionController c(&view, &system);
                          // RunConnect drives a whole connect attempt and returns the resulting
                          // state.
                          Expect(RunConnect(c) == CConnectionController::kDisconnected, "state 0");
                          // The status texts must equal the row's list as given.
                          ExpectTexts(view.Status(), row.status, "status");
                          // Copied once, so the size check and the text check below read the same
                          // list.
                          auto shown = boxes.Boxes();
                          // An empty row.box means no box at all. Otherwise there must be exactly
                          // one box, and its wide text, converted to UTF-8, must equal the row's.
                          Expect(row.box.empty()
                                     ? shown.empty()
                                     : shown.size() == 1 && WideToUtf8String(shown[0].text) == row.box,
                                 "box");
                          // Events are recorded by number; {0} means the attempt raised Before
                          // Connect and nothing after it.
                          Expect(system.events == std::vector<int>{0}, "only Before Connect fired");
                          Expect(system.Called("StopEngine") && system.Called("RelayDisable"),
                                 "engine stopped, relay off");
                          // SetTapAddress must be called exactly when the row says the failure
                          // came after addressing.
                          Expect(system.Called("SetTapAddress") == row.tapAddressSet, "adapter addressed");
                          // ResetTapAddress must follow the same rule, so an address is never left
                          // behind and a reset is never made without one.
                          Expect(system.Called("ResetTapAddress") == row.tapAddressSet,
                                 "adapter reset after addressing");
                          // Covers IPv4 and IPv6 routes alike.
                          Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "no route left");
                          // Exactly one re-enable, not zero and not two.
                          Expect(view.controlsEnabled == 1, "controls enabled again");
                      }
                  }))
            << row.name;
    }
}

// A full TAP connect in a world with a working second VPN on IPv6. It checks the commands, the
// routes, the IPv6 refusal and the firewall table, then that disconnect undoes all of it in order
// and spares the other program's routes.
TEST(ConnectionController, TapConnectLaysRoutesAndDisconnectRemovesThem) {
    EXPECT_EQ(
        0, InWorld([](World&) {
            FakeSystem system;
            RecordingView view;
            platform::RecordingMessageBoxSink boxes;
            platform::ScopedMessageBoxSink scope(&boxes);
            // A second VPN's halves are there before the connect.
            Expect(Ip("addr add fd00:94::2/64 dev lkv0 nodad") && Ip("-6 route add default via fd00:94::1") &&
                       LayOtherProgramsIpv6Halves("fd00:94::1") && Ip("-6 route get 2001:db8:5::1"),
                   "IPv6 world");
            // Snapshot taken before the connect, so the end of the test can require the other
            // program's routes to be byte-for-byte the same.
            const std::string theirs = OtherProgramsIpv6Routes();
            // User routes added before the connect must be laid by it: the kDirect entry goes
            // direct and the kProxify entry goes through the tunnel.
            CAdditionalRouteMgr::GetInstance()->Add(L"192.0.2.44", CAdditionalRouteMgr::kDirect);
            CAdditionalRouteMgr::GetInstance()->Add(L"192.0.2.45", CAdditionalRouteMgr::kProxify);
            CConnectionController c(&view, &system);
            c.SetRelayPort(16666);
            // Stderr is captured for the whole connect so that any IPv6 message logged along the
            // way can be found.
            testing::internal::CaptureStderr();
            int state = RunConnect(c);
            std::string log = testing::internal::GetCapturedStderr();
            Expect(state == CConnectionController::kConnected, "connected");
            // The world has working IPv6 through lkv0, so the connect has nothing to warn about.
            Expect(log.find("IPv6 is") == std::string::npos, "nothing to say of IPv6: " + log);
            ExpectTexts(view.Status(),
                        With(kThroughEngine,
                             {"Verifying connection's status...", "Configging network...", "Connected!"}),
                        "status");
            Expect(boxes.Boxes().empty(), "no box");
            Expect(system.events == std::vector<int>{0, 1}, "Before and After Connect");
            Expect(system.Called("SetTapAddress ORVEX 1 5000 10.198.75.60 255.255.255.0 10.198.75.61"),
                   "address");
            // Preset 2's two servers, handed over by file.
            Expect(system.Called("SetDnsServers file 208.67.222.222 208.67.220.220"), "DNS of preset 2");
            // The fake's UDP test passes by default, so the engine starts with udpgw port 7300.
            Expect(system.Called("StartEngine ORVEX 1 udpgw 7300"), "engine with udpgw");
            Expect(system.Called("SetInterfaceMetrics ORVEX 1 1"), "route-all metric");
            Expect(!system.Called("StopEngine") && !system.Called("RelayDisable"), "nothing undone");
            // The node's own address goes direct, while the two /1 halves send everything else
            // into the tunnel. The halves are more specific than the world's default route, so
            // they win without that route being removed.
            Expect(RouteOf("203.0.113.10") == "direct", "node direct");
            // The halves are more specific than the default route, so they take precedence while
            // leaving it in place.
            Expect(RouteOf("0.0.0.0/1") == "tunnel" && RouteOf("128.0.0.0/1") == "tunnel", "half defaults");
            Expect(RouteOf("192.0.2.44") == "direct" && RouteOf("192.0.2.45") == "tunnel", "user routes");
            // -1 means the view was never told about UDP, since UDP passed.
            Expect(view.udpNotice == -1, "UDP notice untouched");
            // IPv6 is not carried: refused at once (so programs fall back to
            // IPv4 through the node) but for the link's own networks.
            std::string v6 = OurIpv6Routes();
            // The two unreachable /1 routes cover all of IPv6 and beat the world's default route,
            // which is less specific.
            Expect(v6.find("unreachable ::/1 ") != std::string::npos &&
                       v6.find("unreachable 8000::/1 ") != std::string::npos,
                   "IPv6 refused: " + v6);
            // 2001:db8:5::1 was reachable before the connect, so this failure is the refusal's
            // doing.
            Expect(!Ip("-6 route get 2001:db8:5::1") && !Ip("-6 route get 8001::1"),
                   "global IPv6 destinations are refused");
            // The on-link /64, link-local and loopback still resolve, because routes more specific
            // than /1 still apply.
            Expect(Ip("-6 route get fd00:94::9") && Ip("-6 route get fe80::9 dev lkv0") &&
                       Ip("-6 route get ::1"),
                   "on-link, link-local and loopback IPv6 still reached");
            // And whatever route or rule another program lays: our table.
            const std::string table = NftTable(kOurTable);
            // The table accepts the adapter's own prefix and rejects everything else with ICMPv6
            // no-route, whatever another program routes.
            Expect(table.find("fd00:94::/64 accept") != std::string::npos &&
                       table.find("reject with icmpv6 no-route") != std::string::npos,
                   "our table: " + table);
            // Set by the successful connect.
            Expect(CSettings::GetInstance().network.tap_adapter_configed == 1, "adapter configured");

            // Calls, events and texts are cleared so that the checks below see only what
            // disconnect does.
            system.calls.clear();
            system.events.clear();
            view.status.clear();
            // The state is read right after this call, so the disconnect completes before
            // OnWorkerRun returns.
            c.OnWorkerRun(CConnectionController::kActionDisconnect);
            Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
            ExpectTexts(view.Status(), {"DisConnecting...", "Disconnected!"}, "status");
            Expect(system.events == std::vector<int>{2, 3}, "disconnect events");
            // The teardown's calls, in this order.
            ExpectTexts(system.calls,
                        {"GiveBackResolverFile", "RelayClearBypassRoutes", "StopEngine",
                         "ResetTapAddress orvex1", "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                        "teardown");
            Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "every route gone: " + OurRoutes());
            Expect(NftTable(kOurTable).empty(), "our table gone");
            // Reachable again once the refusal routes and the table are gone.
            Expect(Ip("-6 route get 2001:db8:5::1"), "the IPv6 destination reached again");
            // Removing our halves must not touch routes of the same shape laid by the other
            // program.
            Expect(OtherProgramsIpv6Routes() == theirs, "the other program's halves kept");
            // 0 means hidden, as against -1 for never touched.
            Expect(view.udpNotice == 0, "UDP notice hidden");
        }));
}

// How the UDP setting, the node type and the fake's UDP test together decide the udpgw port, the
// UDP flag, the notice, the UDP texts and the DNS servers' route.
TEST(ConnectionController, UdpDecision) {
    struct Row {
        const char* name;
        int dontProxyUdp, type, udpPasses;
        std::string text;  // empty: none
        int udpgwPort;
    };
    // Only a Shadowsocks node that passes the test gets udpgw port 7300; every other row starts
    // the engine with port 0.
    const Row rows[] = {
        {"off by setting", 1, kNodeShadowsocks, 1, "You are disabled UDP in the configuration.", 0},
        {"socks 4", 0, kNodeSocks4, 1, "UDP relay is disabled because you are using SOCKS 4 or HTTP proxy.",
         0},
        {"socks 5 test fails", 0, kNodeSocks5, 0, "UDP relay test has failed, UDP relay will be disabled.",
         0},
        {"shadowsocks passes", 0, kNodeShadowsocks, 1, "", 7300},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(0, InWorld([&](World& w) {
                      FakeSystem system;
                      RecordingView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      CSettings::GetInstance().network.bDontProxyUDP = row.dontProxyUdp;
                      w.node->type = row.type;
                      system.udpPasses = row.udpPasses;
                      CConnectionController c(&view, &system);
                      Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                      Texts status = view.Status();
                      int udpTexts = 0;
                      // Counts the status lines that mention UDP, including the "Testing UDP
                      // relay" line.
                      for (const auto& t : status) udpTexts += t.find("UDP") != std::string::npos;
                      bool tested = std::find(status.begin(), status.end(),
                                              "Testing UDP relay for current node...") != status.end();
                      // The test runs unless the setting turns UDP off or the node is SOCKS 4.
                      Expect(tested == (row.dontProxyUdp == 0 && row.type != kNodeSocks4),
                             "UDP test run when allowed");
                      if (!row.text.empty())
                          Expect(std::find(status.begin(), status.end(), row.text) != status.end(),
                                 "text " + row.text);
                      // "socks 5 test fails" tests and fails, giving 2 texts. "off by setting" and
                      // "socks 4" skip the test and show only the refusal, giving 1. "shadowsocks
                      // passes" shows only the testing line, giving 1.
                      Expect(udpTexts == (row.text.empty() ? 1 : (tested ? 2 : 1)), "one UDP outcome text");
                      Expect(system.Called("StartEngine ORVEX 1 udpgw " + std::to_string(row.udpgwPort)),
                             "udpgw port");
                      // The flag follows the udpgw port: on only for 7300.
                      Expect(c.GetUdpEnabled() == (row.udpgwPort != 0), "flag");
                      // The notice is untouched (-1) while UDP works and shown (1) whenever it is
                      // off.
                      Expect(view.udpNotice == (row.udpgwPort != 0 ? -1 : 1), "notice");
                      // UDP off sends the DNS servers direct whatever the flags say.
                      Expect(RouteOf("208.67.222.222") == (row.udpgwPort != 0 ? "tunnel" : "direct"),
                             "DNS route");
                  }))
            << row.name;
    }
}

// Checks AddDnsHostRoutes against the current mode's DNS route kind, the current preset, the three
// proxify flags and the UDP flag, for each server of presets 2, 3 and 13.
TEST(ConnectionController, DnsRouteTable) {
    struct Row {
        const char* name;
        // current is 0 in the rows named smart and 2 in the rows named preset.
        int udp, kind, current;
        int proxifyCurrent, proxifyDefault, proxifyNative;
        // Routes of the current preset 2, smart default 3 and native 13.
        std::string open, google, china;
    };
    const Row rows[] = {
        {"udp off, smart", 0, 1, 0, 1, 1, 1, "none", "direct", "direct"},
        {"kind 2, preset", 1, 2, 2, 1, 1, 1, "direct", "none", "none"},
        {"kind 0, smart, flags", 1, 0, 0, 0, 1, 0, "none", "tunnel", "direct"},
        {"kind 0, preset proxified", 1, 0, 2, 1, 0, 0, "tunnel", "none", "none"},
        {"kind 0, preset direct", 1, 0, 2, 0, 1, 1, "direct", "none", "none"},
        {"kind 1, smart", 1, 1, 0, 0, 0, 0, "none", "tunnel", "tunnel"},
        {"kind 1, preset", 1, 1, 2, 0, 0, 0, "tunnel", "none", "none"},
        {"kind 7", 1, 7, 2, 1, 1, 1, "none", "none", "none"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      // No view: only route methods are called, with no connect run.
                      CConnectionController c(nullptr, &system);
                      // Called by hand because no connect runs here, and the route manager needs
                      // the detected configuration.
                      system.DetectNetworkConfiguration();
                      // Must precede AddDnsHostRoutes; otherwise no route could be laid.
                      Expect(c.InitRouteManager(), "route manager");
                      CProxyModeMgr::GetInstance()->GetCurrentMode()->dnsRouteKind = row.kind;
                      CDNSManager* dns = CDNSManager::GetInstance();
                      dns->SetCurrentDNS(row.current, L"", L"");
                      dns->ProxifyCurrentDNS = row.proxifyCurrent;
                      dns->ProxifyDefaultSmartDNS = row.proxifyDefault;
                      dns->ProxifyNativeSmartDNS = row.proxifyNative;
                      // An earlier route to a server (a relay bypass) is replaced.
                      c.GetRouteManager().AddRouteViaTunnel(L"8.8.4.4", L"255.255.255.255", 1);
                      c.AddDnsHostRoutes(row.udp);
                      for (auto [address, want] : {std::pair{"208.67.222.222", row.open},
                                                   {"208.67.220.220", row.open},
                                                   {"8.8.8.8", row.google},
                                                   {"114.114.114.114", row.china},
                                                   {"114.114.115.115", row.china}})
                          Expect(RouteOf(address) == want,
                                 std::string(row.name) + ": " + address + " " + RouteOf(address));
                      // The resolver's loopback address is never routed, whatever the row.
                      Expect(RouteOf("127.0.0.1") == "none", "the resolver's own address has no route");
                      std::string g44 = RouteOf("8.8.4.4");
                      Expect(g44 == (row.google == "none" ? "tunnel" : row.google),
                             "replaced 8.8.4.4: " + g44);
                  }))
            << row.name;
    }
    // A preset without a secondary gets one route.
    EXPECT_EQ(0, InWorld([&](World&) {
                  FakeSystem system;
                  CConnectionController c(nullptr, &system);
                  system.DetectNetworkConfiguration();
                  Expect(c.InitRouteManager(), "route manager");
                  // Preset 15 has a single server, so with UDP off exactly one direct route is
                  // laid.
                  CDNSManager::GetInstance()->SetCurrentDNS(15, L"", L"");
                  c.AddDnsHostRoutes(0);
                  Expect(c.GetRouteManager().RouteCount() == 1 && RouteOf("180.76.76.76") == "direct",
                         "one route");
              }));
}

// AddHostRoute lays nothing before the route manager exists. After that it refuses local, empty,
// non-address and malformed input, lays one route per address however often it is asked, and
// remembers what it laid.
TEST(ConnectionController, HostRouteExclusions) {
    EXPECT_EQ(
        0, InWorld([](World& w) {
            FakeSystem system;
            CConnectionController c(nullptr, &system);
            system.DetectNetworkConfiguration();
            c.AddHostRoute(L"198.51.100.1");
            // Nothing is remembered either, so the later adds are not duplicates.
            Expect(RouteOf("198.51.100.1") == "none", "nothing before the route manager is initialised");
            Expect(c.InitRouteManager(), "route manager");
            WriteLocalHostIni(w.folder.wpath());
            // Refused in turn: empty, loopback, the name localhost, a LAN address, a host name, an
            // address with a trailing space and a three-part number.
            for (const wchar_t* refused : {L"", L"127.0.0.1", L"localhost", L"192.168.50.77", L"example.com",
                                           L"198.51.100.1 ", L"1.2.3"})
                c.AddHostRoute(refused);
            Expect(c.GetRouteManager().RouteCount() == 0,
                   "local, empty and non-dotted addresses get no route");
            // Added twice, yet it counts once below.
            c.AddHostRoute(L"198.51.100.1");
            c.AddHostRoute(L"198.51.100.1");
            // The proxy-IP path lays the same kind of direct route from a narrow string.
            c.AddProxyIpHostRoute("198.51.100.2");
            Expect(c.GetRouteManager().RouteCount() == 2, "one route per address");
            Expect(RouteOf("198.51.100.1") == "direct" && RouteOf("198.51.100.2") == "direct", "direct");
            Expect(c.HasHostRoute(L"198.51.100.1"), "remembered");
        }));
}

// For a local SOCKS 5 node, the exit address reported by the fake is routed direct only when it is
// a plain dotted address. A trailing newline is accepted, but any other extra text, or an empty
// answer, gives "Failed!" and no route.
TEST(ConnectionController, LocalNodeRoutesItsExitAddressOnlyWhenDotted) {
    for (auto [exitText, routed] : {std::pair{std::string("198.51.100.9\n"), true},
                                    {std::string("198.51.100.9; rm -rf /"), false},
                                    {std::string(""), false}}) {
        EXPECT_EQ(0, InWorld([&](World& w) {
                      FakeSystem system;
                      RecordingView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      w.node->type = kNodeSocks5;
                      w.node->host = "127.0.0.1";
                      // The text the fake returns when the controller asks for the actual proxy
                      // address.
                      system.exitText = exitText;
                      CConnectionController c(&view, &system);
                      Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                      Texts status = view.Status();
                      // The ask is the fourth status line and its outcome the fifth.
                      Expect(status.size() > 3 && status[3] == "Retrieving the actual proxy IP address...",
                             "asks");
                      std::string want = routed ? "Your actual proxy IP is: 198.51.100.9"
                                                : "Retrieving the actual proxy IP address...Failed!";
                      Expect(status.size() > 4 && status[4] == want, "exit text: " + Join(status));
                      Expect(RouteOf("198.51.100.9") == (routed ? "direct" : "none"), "exit route");
                      // The local node's own address is never given a host route.
                      Expect(RouteOf("127.0.0.1") == "none", "no route for the local node");
                  }));
    }
}

// Under a catalogue (German here), the failure's reason and the preset
// taken instead stand in the slots of translated texts.
TEST(ConnectionController, SmartDnsFailureFallsBackForThisAttempt) {
    // gettext looks for <path>/de/LC_MESSAGES/<domain>.mo, so the .mo built below must carry the
    // translation domain's name.
    TempFolder lang("kelt");
    {
        std::ofstream po(lang.path() + "/kelt.po");
        // The header declares UTF-8, and each translation keeps the original's %s slots in the
        // same order.
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "msgid \"Failed to start smart DNS service... (%s)\"\n"
              "msgstr \"Smart-DNS startet nicht (%s)\"\n\n"
              "msgid \"Using %s (%s) instead for this connect.\"\n"
              "msgstr \"Diesmal %s (%s) statt dessen.\"\n";
    }
    std::string out;
    // msgfmt compiles the catalogue; if it fails the test stops here, since no German text could
    // appear.
    ASSERT_EQ(platform::RunProcess(
                  "/usr/bin/msgfmt",
                  {"msgfmt", "-o", lang.Folder("de/LC_MESSAGES") + "/kelt.mo", lang.path() + "/kelt.po"}, {},
                  &out, 10000),
              0);
    EXPECT_EQ(
        0, InWorld([&](World&) {
            // As the program chooses a language (ui/Language.cpp); the world
            // is a child of its own.
            setenv("LANGUAGE", "de", 1);
            setlocale(LC_MESSAGES, "C.UTF-8");
            textdomain(kTranslationDomain);
            bindtextdomain(kTranslationDomain, lang.path().c_str());
            // The catalogue's strings come back in UTF-8, matching the expected texts below byte
            // for byte.
            bind_textdomain_codeset(kTranslationDomain, "UTF-8");
            FakeSystem system;
            RecordingView view;
            platform::RecordingMessageBoxSink boxes;
            platform::ScopedMessageBoxSink scope(&boxes);
            // The smart DNS choice (0) is saved to the app folder's file, so the end of the test
            // can check that the fallback never reached it.
            CDNSManager::GetInstance()->SetDataPath(GetAppFolder().c_str());
            CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
            CDNSManager::GetInstance()->Save();
            // Smart DNS fails to start, so the connect must fall back to a preset for this attempt
            // and still connect.
            system.smartDnsStarts = false;
            CConnectionController c(&view, &system);
            Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
            Texts status = view.Status();
            // The failure names what is at fault, and the next line the
            // preset taken instead.
            Expect(status.size() > 3 && status[1] == "Starting smart DNS service..." &&
                       status[2] ==
                           "Smart-DNS startet nicht (the template folder /x/unbound: No such file or "
                           "directory)" &&
                       status[3] == "Diesmal Open DNS (208.67.222.222, 208.67.220.220) statt dessen.",
                   "texts " + Join(status));
            // Preset 2 is current in memory, while the file read below still holds 0.
            Expect(CDNSManager::GetInstance()->GetCurrentDNS()->id == 2, "preset 2 current");
            Expect(system.Called("SetDnsServers file 208.67.222.222"), "its servers on the adapter");
            Expect(ReadFile(WideToUtf8String(CDNSManager::GetInstance()->FilePath())).find("CurrentDNS=0") !=
                       std::string::npos,
                   "the file still says smart DNS");
        }));
}

// Mode 2 connects by switching the system proxy, with no adapter, engine, route or table. Its
// teardown follows the mode that connected, and a later connect in mode 1 with its front service
// down ends in the failure epilogue.
TEST(ConnectionController, WebBrowserModeTouchesNoRouteAndDisconnectsByTheConnectingMode) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CProxyModeMgr::GetInstance()->SetCurrentMode(2);  // skip domestic sites
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  // Only the TCP test and the result; none of the adapter or engine texts appear.
                  ExpectTexts(view.Status(), {"Testing TCP connection for current node...", "Connected!"},
                              "status");
                  Expect(system.Called("ChangeSystemProxy 1"), "proxy switched");
                  Expect(!system.Called("SetTapAddress") && !system.Called("StartEngine") &&
                             OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "no adapter, engine, route or table");

                  // The mode shown may change while connected; the teardown follows the
                  // mode that connected.
                  CProxyModeMgr::GetInstance()->SetCurrentMode(0);
                  system.calls.clear();
                  c.OnWorkerRun(CConnectionController::kActionDisconnect);
                  // The web teardown removes the system proxy and skips the adapter reset and
                  // GiveBackResolverFile, even though mode 0 is now current.
                  ExpectTexts(system.calls,
                              {"RemoveSystemProxy", "RelayClearBypassRoutes", "StopEngine", "RenewAuthData",
                               "RelayDisable", "FlushDnsCache"},
                              "web teardown");

                  system.calls.clear();
                  view.status.clear();
                  // The same controller is reused after the disconnect; with frontStarted at 0,
                  // the mode 1 connect fails with "HTTP is not started." as its only status.
                  system.frontStarted = 0;
                  CProxyModeMgr::GetInstance()->SetCurrentMode(1);
                  Expect(RunConnect(c) == CConnectionController::kDisconnected, "front down");
                  ExpectTexts(view.Status(), {"HTTP is not started."}, "status");
                  Expect(system.Called("StopEngine") && system.Called("RelayDisable"), "epilogue");
              }));
}

// Connect refuses before any worker runs: first with no TAP adapter counted, then, once one is
// counted, with no current node. Each refusal shows one status text and one box and raises no
// event.
TEST(ConnectionController, ConnectCommandRefusals) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  // The adapter count starts at 0, so the first refusal comes before the node is
                  // looked at.
                  Expect(!c.Connect(), "no TAP adapter counted");
                  c.SetTapAdapterCount(1);
                  CNodeMgr::GetInstance()->ClearCurrentNode();
                  Expect(!c.Connect(), "no node");
                  ExpectTexts(
                      view.Status(),
                      {"TUN virtual network card is not installed.", "Please add and select a proxy first."},
                      "status");
                  // One box per refusal, and an empty event list shows that no connect attempt was
                  // started.
                  Expect(boxes.Boxes().size() == 2 && system.events.empty(), "boxes, no worker");
              }));
}

}  // namespace
