// The connection controller against recording doubles of the engine, the
// relay switches, the testers, the system commands and the view, with the
// real route manager, settings, node and mode managers. Every case runs in
// a forked child inside a network namespace of its own (veth with a
// default route, our TUN), so real routes land only there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/CountryTable.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/node/LocalHosts.h"
#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/ConnectionController.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/network/TunDevice.h"
#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/EndGuard.h"
#include "tests/foundation/OwnNetNamespace.h"
#include "tests/netcontrol/Ipv6RefusalAnswers.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/netcontrol/NetcontrolTestSupport.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/EndInChild.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/NftTool.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Prefixed with the nftables family, this is the form NftTable takes to list our IPv6 table; the
// cases read an empty listing as the table being absent.
const std::string kOurTable = std::string("ip6 ") + platform::kOurIpv6TableName;

// In a forked child: report a mismatch and count it.
int g_failures = 0;
// Records a mismatch instead of aborting, so one child prints every mismatch of its case; InWorld
// turns a nonzero count into exit status 2.
void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "  mismatch: %s\n", what.c_str());
        ++g_failures;
    }
}
// Each text is bracketed, so empty texts and trailing spaces stay visible in a mismatch; {"a", ""}
// gives "[a] [] ".
std::string Join(const Texts& texts) {
    std::string out;
    for (const auto& t : texts) out += "[" + t + "] ";
    return out;
}
// Exact comparison: order, count and every character must match, so a missing or extra status line
// fails as surely as a wrong one.
void ExpectTexts(const Texts& got, const Texts& want, const std::string& what) {
    Expect(got == want, what + ": got " + Join(got) + "want " + Join(want));
}

// Keeps what the controller tells the window; udpNotice and controlsEnabled start at -1 so that
// "never told" differs from "hidden" (0) and "shown" (1).
class RecordingView : public IConnectionView {
public:
    // Locked because a connect run by Connect() or std::async appends from another thread while
    // the test may read Status().
    void SetStatusText(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        status.push_back(WideToUtf8String(text));
    }
    void ShowUdpOffNotice() override { udpNotice = 1; }
    void HideUdpOffNotice() override { udpNotice = 0; }
    void EnableControls(bool enable) override { controlsEnabled = enable; }
    // Returns a copy taken under the lock, so the caller can search it while a worker is still
    // appending.
    Texts Status() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return status;
    }
    // Public so a case can clear it between phases; the cases do that only while no worker is
    // running.
    Texts status;
    int udpNotice = -1;
    int controlsEnabled = -1;

private:
    std::mutex m_mutex;
};

// Answers the TCP and UDP tests with fixed values chosen per case; TestUrl always reports success
// and hands back exitText as the page, which the local-node case parses for its exit address.
class FakeTester : public INodeTester {
public:
    FakeTester(int tcp, int udp, std::string exitText)
        : m_tcp(tcp), m_udp(udp), m_exit(std::move(exitText)) {}
    // The udp flag picks the answer: nonzero gives the UDP result, zero the TCP one; 0 means the
    // test failed.
    int Test(CNodeInfo*, int udp) override { return udp ? m_udp : m_tcp; }
    int TestUrl(CNodeInfo*, const std::wstring&, std::string& text) override {
        text = m_exit;
        return 1;
    }

private:
    int m_tcp, m_udp;
    std::string m_exit;
};

// Records every outside effect as one line; routes, discovery and the
// adapter look-up are real (in the test's namespace).
class FakeSystem : public CConnectionSystem {
public:
    // The log line carries the udpgw port the controller chose (7300 when UDP is carried, 0 when
    // not), and the return value engineStarts decides success: 0 ends the connect with "Launch TUN
    // service failed.".
    int StartEngine(const std::wstring& name, int, int udpgwPort) override {
        Log("StartEngine " + WideToUtf8String(name) + " udpgw " + std::to_string(udpgwPort));
        // The hold runs after the log line, so a give-back started from the hold sees this step as
        // already called.
        HoldAt("StartEngine");
        return engineStarts;
    }
    // onStopEngine lets a case block inside the engine stop of a disconnect or of a failed
    // connect's undo, to race the give-back at the end against it.
    void StopEngine() override {
        Log("StopEngine");
        if (onStopEngine) onStopEngine();
    }
    void RelayEnable() override { Log("RelayEnable"); }
    void RelayDisable() override { Log("RelayDisable"); }
    void RelaySetCurrentNode(CNodeInfo*) override { Log("RelaySetCurrentNode"); }
    void RelayClearBypassRoutes() override { Log("RelayClearBypassRoutes"); }
    void RenewAuthData() override { Log("RenewAuthData"); }
    // Only an HTTP node gets no tester; the failure table shows the controller then reports the
    // TCP test as failed.
    std::unique_ptr<INodeTester> CreateTester(CNodeInfo* node) override {
        if (node->IsHttp()) return nullptr;
        return std::make_unique<FakeTester>(tcpPasses, udpPasses, exitText);
    }
    bool SetTapAddress(const std::wstring& name, int metric, Ipv4Address address, Ipv4Address mask,
                       Ipv4Address gateway) override {
        Log("SetTapAddress " + WideToUtf8String(name) + " " + std::to_string(metric) + " " + address.Text() +
            " " + mask.Text() + " " + gateway.Text());
        HoldAt("SetTapAddress");
        return true;
    }
    // Hands back the configured answer, so a row can make the TUN's address or the resolver file
    // count as not given back.
    TapAddressReset ResetTapAddress(const std::wstring& name) override {
        Log("ResetTapAddress " + WideToUtf8String(name));
        return reset;
    }
    // Both servers are logged in order; a prefix check on the first alone still matches the whole
    // line.
    void SetDnsServers(const std::wstring& name, const std::wstring& a, const std::wstring& b) override {
        Log("SetDnsServers " + WideToUtf8String(name) + " " + WideToUtf8String(a) + " " +
            WideToUtf8String(b));
        HoldAt("SetDnsServers");
    }
    void SetInterfaceMetrics(const std::wstring& name, int metric) override {
        Log("SetInterfaceMetrics " + WideToUtf8String(name) + " " + std::to_string(metric));
        HoldAt("SetInterfaceMetrics");
    }
    void FlushDnsCache() override { Log("FlushDnsCache"); }
    // Only with realDriver does the base class run, which lets the driver case create and find the
    // real TUN; otherwise nothing is installed and the install check fails.
    void InstallTapDriver(const std::wstring& folder) override {
        Log("InstallTapDriver");
        if (realDriver) CConnectionSystem::InstallTapDriver(folder);
    }
    void RemoveTapDriver(const std::wstring&) override { Log("RemoveTapDriver"); }
    // The real detection runs first, then afterDetect, so a row can spoil a setting the detection
    // has just filled, such as the TAP name or the shortest route's interface index, before later
    // steps read it.
    int DetectNetworkConfiguration() override {
        int n = CConnectionSystem::DetectNetworkConfiguration();
        if (afterDetect) afterDetect();
        return n;
    }
    // With adapterUp false the adapter never shows an address, which keeps the controller in its
    // adapter wait until its pauses give up or a cancel ends it.
    std::wstring FindAdapterAddress(const std::wstring& guid) override {
        return adapterUp ? CConnectionSystem::FindAdapterAddress(guid) : std::wstring();
    }
    // On failure the reason is written through why; the smart DNS case expects that exact text
    // inside the translated failure line.
    bool StartSmartDns(std::string* why) override {
        Log("StartSmartDns");
        HoldAt("StartSmartDns");
        if (!smartDnsStarts) *why = "the template folder /x/unbound: No such file or directory";
        return smartDnsStarts;
    }
    bool StopSmartDns() override {
        Log("StopSmartDns");
        return smartDnsStops;
    }
    // 0 stands for the HTTP front not running; in mode 1 the connect then stops with "HTTP is not
    // started.".
    int IsHttpFrontStarted() override { return frontStarted; }
    void ChangeSystemProxy(int flag) override {
        Log("ChangeSystemProxy " + std::to_string(flag));
        HoldAt("ChangeSystemProxy");
    }
    bool RemoveSystemProxy() override {
        Log("RemoveSystemProxy");
        return proxyRestored;
    }
    // Event types are kept in firing order; the cases expect 0 and 1 around a connect and 2 and 3
    // around a disconnect.
    void FireEvent(int type) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back(type);
    }
    // Virtual time: a pause passes at once.
    uint32_t TickCount() override { return m_tick; }
    // Without onPause, the pause adds ms to the virtual clock and returns at once, so waits that
    // count TickCount run out instantly; the return value is the cancel state, true meaning the
    // wait was cancelled.
    bool Pause(uint32_t ms, CCancelFlag& cancel) override {
        if (onPause) return onPause(ms, cancel);
        m_tick += ms;
        return cancel.IsSet();
    }

    // Locked because the worker, the give-back at the end and the test thread all log, sometimes
    // at the same time.
    void Log(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(line);
    }
    // The calls logged after the line `mark`.
    Texts CalledAfter(const std::string& mark) {
        // Takes the first occurrence of mark; a missing mark yields one text naming it, so an
        // ExpectTexts against {} still fails. With calls {"A", "given back", "B"} the result is
        // {"B"}.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto at = std::find(calls.begin(), calls.end(), mark);
        return at == calls.end() ? Texts{"(no " + mark + ")"} : Texts(at + 1, calls.end());
    }
    // rfind(prefix, 0) == 0 is a prefix test: it looks for a match starting at position 0 only.
    bool Called(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // By default every step succeeds; each case flips the one field whose step it wants to fail.
    int engineStarts = 1, tcpPasses = 1, udpPasses = 1, frontStarted = 1;
    bool smartDnsStarts = true, adapterUp = true, realDriver = false;
    // What the give-back's steps answer.
    TapAddressReset reset;
    // Answers of the give-back steps: false makes smart DNS or the system proxy count as not given
    // back.
    bool smartDnsStops = true, proxyRestored = true;
    std::string exitText;
    // Run inside DetectNetworkConfiguration, Pause and StopEngine respectively; left empty they
    // change nothing.
    std::function<void()> afterDetect;
    std::function<bool(uint32_t, CCancelFlag&)> onPause;
    std::function<void()> onStopEngine;
    // The step named holdAt runs onHold inside its call, once.
    std::string holdAt;
    // Consumed on first use, see HoldAt.
    std::function<void()> onHold;
    // Public so a case can clear it while no other thread logs; the readers above take the lock.
    Texts calls;
    std::vector<int> events;

private:
    // Moves the hook out and empties it before calling, so a step reached again, for example by an
    // undo or by the hook itself, runs through without holding a second time.
    void HoldAt(const std::string& step) {
        if (step != holdAt || !onHold) return;
        std::function<void()> hold = std::move(onHold);
        onHold = nullptr;
        hold();
    }

    std::mutex m_mutex;
    // Starts nonzero and only grows through Pause.
    uint32_t m_tick = 5000;
};

// The doubles of one connect, its message boxes recorded.
struct Doubles {
    // system and view are declared before scope and boxes; members are destroyed in reverse order,
    // so the sink scope ends before the sink it points at.
    FakeSystem system;
    RecordingView view;
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope{&boxes};
};

// The kernel's network system for a route manager, whose first step of the
// connect's routes (the IPv6 refusal's table or halves, or a route) runs
// `hold` inside its call.
class HoldingRouteSystem : public Ipv6RefusalAnswers {
public:
    // tableFailure is cleared, unlike in WithoutTable(), where that text is what the log reports
    // as the table's failure.
    explicit HoldingRouteSystem(std::function<void()> hold) : Ipv6RefusalAnswers(0), m_hold(std::move(hold)) {
        tableFailure.clear();
    }
    // Each add hook calls Hold before forwarding, so whichever of these the route manager reaches
    // first runs the hook while its own step is still in progress.
    bool LayIpv6RejectTable(std::string* failure, Ipv6TableLaid* laid) override {
        Hold();
        return Ipv6RefusalAnswers::LayIpv6RejectTable(failure, laid);
    }
    int AddUnreachableRoute6(const Ipv6Network& n) override {
        Hold();
        return Ipv6RefusalAnswers::AddUnreachableRoute6(n);
    }
    int AddRoute(const RouteValue& r) override {
        Hold();
        return Ipv6RefusalAnswers::AddRoute(r);
    }
    int AddRoutes(const std::vector<RouteValue>& r, std::vector<int>* out) override {
        Hold();
        return Ipv6RefusalAnswers::AddRoutes(r, out);
    }

private:
    // Consumed on first use like FakeSystem::HoldAt: later route steps pass straight through.
    void Hold() {
        if (!m_hold) return;
        std::function<void()> hold = std::move(m_hold);
        m_hold = nullptr;
        hold();
    }
    std::function<void()> m_hold;
};

// The child's world: program folder, links, TUN, settings and one node.
struct World {
    // The folder is declared first, so it is built before the TUN and destroyed after it.
    TempProgramFolder folder;
    platform::TunDevice tun;
    CNodeInfo* node = nullptr;

    // Sets the program folder first, then points the resolver file into it, so files written
    // during a case stay in the case's folder; any failure here makes InWorld return 1 before the
    // body runs.
    bool Build() {
        SetAppFolder(folder.wpath());
        CDeployment::GetInstance().Set("resolv_conf", folder.Config("resolv.conf"));
        // The TUN opened here carries the same name that is stored below as the adapter's guid,
        // which is what the controller's adapter look-up searches for.
        if (!BuildLocalLink() || !BuildOurTun() || tun.Open("orvex1") != 0) return false;
        CSettings::GetInstance().network.tap_connection_name = L"ORVEX 1";
        CSettings::GetInstance().network.tap_connection_guid = L"orvex1";
        CDNSManager::GetInstance()->SetCurrentDNS(2, L"", L"");
        CProxyModeMgr::GetInstance()->SetCurrentMode(0);
        CNodeDescription d;
        d.type = kNodeShadowsocks;
        // A literal IPv4 address, so resolving the node needs no name service; the "host only
        // spaces" row breaks exactly this.
        d.host = "203.0.113.10";
        d.method = "aes-256-cfb";  // an SS node needs a cipher of the table
        d.port = 8388;
        // Status 1 is the normal state; the maintenance row sets it to 0.
        d.status = 1;
        // AddNode's result is made current even if null; the return value reports whether a node
        // was added.
        node = CNodeMgr::GetInstance()->AddNode(0, d);
        CNodeMgr::GetInstance()->SetCurrentNode(node);
        return node != nullptr;
    }
};

// "direct", "tunnel" or "none": how our routes send a host address.
std::string RouteOf(const std::string& address) {
    std::string routes = OurRoutes();
    size_t at = 0;
    while ((at = routes.find(address + " ", at)) != std::string::npos) {
        if (at == 0 || routes[at - 1] == '\n') {
            // For the last line find returns npos, and substr clamps the length to the rest of the
            // text, so the line is still cut correctly.
            std::string line = routes.substr(at, routes.find('\n', at) - at);
            if (line.find("via 192.168.50.1 ") != std::string::npos) return "direct";
            if (line.find("via 10.198.75.61 ") != std::string::npos) return "tunnel";
            return "other";
        }
        // A match mid-line is skipped by one character, so the next search starts after it.
        ++at;
    }
    return "none";
}

// The body runs only after the world is built and the failure count is reset; the result is 0 for
// a clean case, 1 when the world could not be built and 2 when any Expect failed.
template <typename F>
int InWorld(F body) {
    return RunInOwnNetNamespace([&]() -> int {
        World world;
        if (!world.Build()) return 1;
        g_failures = 0;
        body(world);
        return g_failures == 0 ? 0 : 2;
    });
}

// Runs one connect on the calling thread as the worker would.
int RunConnect(CConnectionController& c) {
    // Sets the connecting state first, as Connect does before handing over to its worker, then
    // runs the connect synchronously and reports the state it ended in.
    c.SetConnectionState(CConnectionController::kConnecting);
    c.OnWorkerRun(CConnectionController::kActionConnect);
    return c.GetConnectionState();
}

// The status texts every connect shows up to its TCP test; kThroughEngine adds the UDP test and
// the TAP steps that follow when that test passes.
const Texts kThroughTcp = {"Getting basic network configuration...", "Loading proxy mode...",
                           "Resolving SS server's domain name...",
                           "Testing TCP connection for current node..."};
// base is taken by value, so the shared constants stay unchanged.
Texts With(Texts base, const Texts& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
const Texts kThroughEngine =
    With(kThroughTcp, {"Testing UDP relay for current node...", "Configging TAP network interface...",
                       "Starting TAP service..."});

// One failure point of a connect and what it must show; tapAddressSet says whether the failure
// comes after the adapter was addressed, which is exactly when a reset is expected.
struct FailureRow {
    const char* name;
    std::function<void(World&, FakeSystem&)> arrange;
    Texts status;
    std::string box;  // empty: none
    bool tapAddressSet;
};

// Whatever step fails, the connect must end in the same epilogue: disconnected state, only the
// Before Connect event, engine stopped and relay off, no route left and the controls enabled
// again.
TEST(ConnectionController, EveryFailurePointEndsInTheSameEpilogue) {
    const std::string kLongBox =
        "Basic routing information is missing! \n\nMaybe your computer does not  have any network "
        "connection.\nPlease restart this program and try again.";
    // The rows follow the connect's steps in order, from the node check to the route manager.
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
             // Runs after detection, so the empty name reaches the engine launch; the failure
             // comes before any addressing, hence tapAddressSet false.
             s.afterDetect = [] { CSettings::GetInstance().network.tap_connection_name.clear(); };
         },
         With(kThroughEngine, {"Launch TUN service failed."}), "Launch TUN service failed.", false},
        {"adapter never up", [](World&, FakeSystem& s) { s.adapterUp = false; },
         With(kThroughEngine, {"Verifying connection's status...",
                               "TUN virtual network interface status is abnormal, please try agian."}),
         "TUN virtual network interface status is abnormal, please try agian.", true},
        {"route manager refuses",
         [](World&, FakeSystem& s) {
             s.afterDetect = [] {
                 // An interface index the namespace does not have, so the route manager's
                 // initialisation fails after the adapter was addressed and is up.
                 CSettings::GetInstance().network.local_connection_shortest_r_ifindex = 9999;
             };
         },
         With(kThroughEngine, {"Verifying connection's status...", "Configging network...",
                               "The route manager is failed to initialize."}),
         "The route manager is failed to initialize.", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh child and world, so no route or setting leaks from one row to the
        // next.
        EXPECT_EQ(0, InWorld([&](World& w) {
                      FakeSystem system;
                      RecordingView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      row.arrange(w, system);
                      {
                          CConnectionController c(&view, &system);
                          // The final state must be disconnected even for failures that happen
                          // before any system step.
                          Expect(RunConnect(c) == CConnectionController::kDisconnected, "state 0");
                          ExpectTexts(view.Status(), row.status, "status");
                          auto shown = boxes.Boxes();
                          // An empty box column means no box may be shown; otherwise exactly one,
                          // with that exact text.
                          Expect(row.box.empty()
                                     ? shown.empty()
                                     : shown.size() == 1 && WideToUtf8String(shown[0].text) == row.box,
                                 "box");
                          Expect(system.events == std::vector<int>{0}, "only Before Connect fired");
                          // The engine stop and relay disable run even where the engine never
                          // started, as part of the common epilogue.
                          Expect(system.Called("StopEngine") && system.Called("RelayDisable"),
                                 "engine stopped, relay off");
                          Expect(system.Called("SetTapAddress") == row.tapAddressSet, "adapter addressed");
                          Expect(system.Called("ResetTapAddress") == row.tapAddressSet,
                                 "adapter reset after addressing");
                          Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "no route left");
                          Expect(view.controlsEnabled == 1, "controls enabled again");
                      }
                  }))
            << row.name;
    }
}

// A full TUN connect in mode 0 and its disconnect, checked against the real routes in the
// namespace.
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
            // Snapshot of the other program's routes, compared after the disconnect to show ours
            // were removed without touching theirs.
            const std::string theirs = OtherProgramsIpv6Routes();
            // One user route sent direct and one through the tunnel; RouteOf later checks that
            // each took its own gateway.
            CAdditionalRouteMgr::GetInstance()->Add(L"192.0.2.44", CAdditionalRouteMgr::kDirect);
            CAdditionalRouteMgr::GetInstance()->Add(L"192.0.2.45", CAdditionalRouteMgr::kProxify);
            CConnectionController c(&view, &system);
            c.SetRelayPort(16666);
            // stderr is captured so the case can show the connect logged nothing about IPv6 in the
            // normal case.
            testing::internal::CaptureStderr();
            int state = RunConnect(c);
            std::string log = testing::internal::GetCapturedStderr();
            Expect(state == CConnectionController::kConnected, "connected");
            Expect(log.find("IPv6 is") == std::string::npos, "nothing to say of IPv6: " + log);
            ExpectTexts(view.Status(),
                        With(kThroughEngine,
                             {"Verifying connection's status...", "Configging network...", "Connected!"}),
                        "status");
            Expect(boxes.Boxes().empty(), "no box");
            Expect(system.events == std::vector<int>{0, 1}, "Before and After Connect");
            // Metric 5000 and a /24 whose gateway .61 is the tunnel gateway RouteOf looks for.
            Expect(system.Called("SetTapAddress ORVEX 1 5000 10.198.75.60 255.255.255.0 10.198.75.61"),
                   "address");
            Expect(system.Called("SetDnsServers ORVEX 1 208.67.222.222 208.67.220.220"), "DNS of preset 2");
            // udpgw 7300 because the fake UDP test passes on a Shadowsocks node with UDP allowed.
            Expect(system.Called("StartEngine ORVEX 1 udpgw 7300"), "engine with udpgw");
            Expect(system.Called("SetInterfaceMetrics ORVEX 1 1"), "route-all metric");
            Expect(!system.Called("StopEngine") && !system.Called("RelayDisable"), "nothing undone");
            // The node's own address goes direct, so the engine's traffic to it does not loop
            // through the tunnel.
            Expect(RouteOf("203.0.113.10") == "direct", "node direct");
            // Two /1 halves cover all IPv4 and outrank the existing default route without
            // replacing it.
            Expect(RouteOf("0.0.0.0/1") == "tunnel" && RouteOf("128.0.0.0/1") == "tunnel", "half defaults");
            Expect(RouteOf("192.0.2.44") == "direct" && RouteOf("192.0.2.45") == "tunnel", "user routes");
            Expect(view.udpNotice == -1, "UDP notice untouched");
            // IPv6 is not carried: refused at once (so programs fall back to
            // IPv4 through the node) but for the link's own networks.
            std::string v6 = OurIpv6Routes();
            Expect(v6.find("unreachable ::/1 ") != std::string::npos &&
                       v6.find("unreachable 8000::/1 ") != std::string::npos,
                   "IPv6 refused: " + v6);
            Expect(!Ip("-6 route get 2001:db8:5::1") && !Ip("-6 route get 8001::1"),
                   "global IPv6 destinations are refused");
            Expect(Ip("-6 route get fd00:94::9") && Ip("-6 route get fe80::9 dev lkv0") &&
                       Ip("-6 route get ::1"),
                   "on-link, link-local and loopback IPv6 still reached");
            // And whatever route or rule another program lays: our table.
            const std::string table = NftTable(kOurTable);
            Expect(table.find("fd00:94::/64 accept") != std::string::npos &&
                       table.find("reject with icmpv6 no-route") != std::string::npos,
                   "our table: " + table);
            Expect(CSettings::GetInstance().network.tap_adapter_configed == 1, "adapter configured");

            // Logs, events and status are cleared so the teardown can be compared as an exact
            // sequence.
            system.calls.clear();
            system.events.clear();
            view.status.clear();
            c.OnWorkerRun(CConnectionController::kActionDisconnect);
            Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
            ExpectTexts(view.Status(), {"DisConnecting...", "Disconnected!"}, "status");
            Expect(system.events == std::vector<int>{2, 3}, "disconnect events");
            // The exact teardown order: bypass routes cleared, engine stopped, adapter reset, auth
            // renewed, relay off, DNS cache flushed.
            ExpectTexts(system.calls,
                        {"RelayClearBypassRoutes", "StopEngine", "ResetTapAddress ORVEX 1", "RenewAuthData",
                         "RelayDisable", "FlushDnsCache"},
                        "teardown");
            Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "every route gone: " + OurRoutes());
            // The packet-filter table is removed with the routes, and the global IPv6 destination
            // is reachable again.
            Expect(NftTable(kOurTable).empty(), "our table gone");
            Expect(Ip("-6 route get 2001:db8:5::1"), "the IPv6 destination reached again");
            Expect(OtherProgramsIpv6Routes() == theirs, "the other program's halves kept");
            // Hidden (0) on disconnect although the connect never showed it.
            Expect(view.udpNotice == 0, "UDP notice hidden");
        }));
}

// Where our packet-filter table cannot be laid, the log says so once and
// the routes refuse alone. A refusal of IPv6 that is not in force, because
// the kernel did not take it or because another program's halves at our
// metric or its source rule came first, stops the connect no more than a
// failed route add does, but the status line says so after "Connected!"
// and the log says why; the IPv4 routes are laid as ever, and the
// disconnect leaves the other program's routes. IPv6 refused by another
// program's prohibit route is told in the log as refused, not as leaving.
TEST(ConnectionController, AnIpv6RefusalNotInForceIsToldAndStopsNothing) {
    // theirs are ip commands run before the connect; leaves says whether IPv6 from the link's
    // address still goes out, and log is the line the controller must print.
    struct Row {
        const char* name;
        std::vector<std::string> theirs;  // ip arguments, before the connect
        bool kernelTakes;                 // false: a double answers the adds with ENOBUFS
        bool leaves;                      // IPv6 traffic leaves outside the tunnel
        const char* log;
    };
    // The other program's routes use metric 1 and proto static, the same ranking a refusal route
    // would need to beat.
    const std::string via = " via fd00:94::1 metric 1 proto static";
    const std::vector<std::string> halves = {"-6 route add ::/1" + via, "-6 route add 8000::/1" + via};
    const char* outranked =
        "IPv6 is not refused: another route or rule comes before the unreachable routes; IPv6 traffic "
        "leaves outside the tunnel\n";
    const Row rows[] = {
        {"not taken", halves, false, true,
         "IPv6 is not refused: the kernel did not take the unreachable routes; IPv6 traffic leaves outside "
         "the tunnel\n"},
        {"their halves first", halves, true, true, outranked},
        {"their source rule first",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 100 from fd00:94::/64 lookup 100"},
         true,
         true,
         outranked},
        {"their prohibit route first",
         {"-6 route add prohibit 2000::/3 proto static"},
         true,
         false,
         "IPv6 is refused by another route or rule (prohibit or blackhole) before the unreachable routes\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                FakeSystem system;
                RecordingView view;
                platform::RecordingMessageBoxSink boxes;
                platform::ScopedMessageBoxSink scope(&boxes);
                Expect(Ip("addr add fd00:94::2/64 dev lkv0 nodad"), "an IPv6 address");
                for (const std::string& command : row.theirs) Expect(Ip(command), command);
                const std::string theirs = OtherProgramsIpv6Routes();
                CConnectionController c(&view, &system);
                // WithoutTable() lets the kernel take the routes while the table fails; the
                // ENOBUFS double refuses the route adds as well.
                auto answers = row.kernelTakes ? Ipv6RefusalAnswers::WithoutTable()
                                               : std::make_unique<Ipv6RefusalAnswers>(-ENOBUFS);
                // Another program's words: they reach the terminal escaped.
                answers->tableFailure += " \x1b[2J\n\xe2\x80\xae\\";
                c.GetRouteManager().SetNetworkSystemForTest(std::move(answers));
                testing::internal::CaptureStderr();
                int state = RunConnect(c);
                std::string log = testing::internal::GetCapturedStderr();
                Expect(state == CConnectionController::kConnected, "connected");
                const std::string routesOnly =
                    "IPv6 is refused by routes only: Could not process rule: Operation not supported "
                    "\\x1b[2J\\x0a\\u202e\\\\\n";
                // find equal to rfind means the routes-only line appears exactly once.
                Expect(log.find(routesOnly) != std::string::npos &&
                           log.find(routesOnly) == log.rfind(routesOnly),
                       "told once that the routes alone refuse: " + log);
                Texts status = {"Verifying connection's status...", "Configging network...", "Connected!"};
                // The status names the leak only after "Connected!", and only where IPv6 really
                // leaves.
                if (row.leaves)
                    status.push_back("IPv6 is not refused: IPv6 traffic leaves outside the tunnel.");
                ExpectTexts(view.Status(), With(kThroughEngine, status), "status");
                Expect(log.find(row.log) != std::string::npos, "log: " + log);
                Expect(boxes.Boxes().empty(), "no box");
                // Where traffic goes: the route of its source address.
                Expect(Ip("-6 route get 2001:db8:5::1 from fd00:94::2") == row.leaves,
                       "IPv6 leaves indeed, or is refused");
                Expect(RouteOf("203.0.113.10") == "direct" && RouteOf("0.0.0.0/1") == "tunnel",
                       "IPv4 routes laid");
                // The disconnect must remove only our routes; the other program's snapshot must
                // come back unchanged.
                c.OnWorkerRun(CConnectionController::kActionDisconnect);
                Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "every route of ours gone");
                Expect(OtherProgramsIpv6Routes() == theirs, "the other program's halves kept");
            }));
    }
}

// Which UDP outcome each setting and node type leads to, and how that decision sets the udpgw
// port, the flag, the notice and the DNS route.
TEST(ConnectionController, UdpDecision) {
    struct Row {
        const char* name;
        int dontProxyUdp, type, udpPasses;
        std::string text;  // empty: none
        int udpgwPort;
    };
    // The setting is checked first, then the node type, then the test; only a Shadowsocks node
    // that passes keeps port 7300.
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
                      // Counts every status text that mentions UDP, including the "Testing UDP
                      // relay..." line.
                      for (const auto& t : status) udpTexts += t.find("UDP") != std::string::npos;
                      bool tested = std::find(status.begin(), status.end(),
                                              "Testing UDP relay for current node...") != status.end();
                      // The UDP test runs only when the setting allows it and the node is not
                      // SOCKS 4.
                      Expect(tested == (row.dontProxyUdp == 0 && row.type != kNodeSocks4),
                             "UDP test run when allowed");
                      if (!row.text.empty())
                          Expect(std::find(status.begin(), status.end(), row.text) != status.end(),
                                 "text " + row.text);
                      // Exactly one UDP outcome text: a passing row has only the testing line (1);
                      // a failed test adds its reason (2); a row that skips the test has only its
                      // reason (1).
                      Expect(udpTexts == (row.text.empty() ? 1 : (tested ? 2 : 1)), "one UDP outcome text");
                      Expect(system.Called("StartEngine ORVEX 1 udpgw " + std::to_string(row.udpgwPort)),
                             "udpgw port");
                      Expect(c.GetUdpEnabled() == (row.udpgwPort != 0), "flag");
                      // The notice is shown (1) wherever UDP ends up off, and never touched (-1)
                      // when it is carried.
                      Expect(view.udpNotice == (row.udpgwPort != 0 ? -1 : 1), "notice");
                      // UDP off sends the DNS servers direct whatever the flags say.
                      Expect(RouteOf("208.67.222.222") == (row.udpgwPort != 0 ? "tunnel" : "direct"),
                             "DNS route");
                  }))
            << row.name;
    }
}

// How the mode's DNS route kind, the current preset and the proxify flags send the DNS servers:
// direct, through the tunnel or with no route at all.
TEST(ConnectionController, DnsRouteTable) {
    struct Row {
        const char* name;
        int udp, kind, current;
        int proxifyCurrent, proxifyDefault, proxifyNative;
        // Routes of the current preset 2, smart default 3 and native 13.
        std::string open, google, china;
    };
    // Columns after the name: UDP on, route kind, current preset, then the three proxify flags,
    // then the expected routes for preset 2, the smart default and the native servers.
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
                      CConnectionController c(nullptr, &system);
                      // The real detection must run before InitRouteManager, which needs the
                      // link's configuration.
                      system.DetectNetworkConfiguration();
                      Expect(c.InitRouteManager(), "route manager");
                      // The kind is set on the current mode object itself, so AddDnsHostRoutes
                      // reads it through that mode.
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
                      // The local resolver's own address never gets a route, whatever the row.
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
                  // Preset 15 has a primary only, so exactly one route is expected, direct because
                  // UDP is off.
                  CDNSManager::GetInstance()->SetCurrentDNS(15, L"", L"");
                  c.AddDnsHostRoutes(0);
                  Expect(c.GetRouteManager().RouteCount() == 1 && RouteOf("180.76.76.76") == "direct",
                         "one route");
              }));
}

// Which addresses AddHostRoute refuses, and that an address gets one route however often it is
// added.
TEST(ConnectionController, HostRouteExclusions) {
    EXPECT_EQ(
        0, InWorld([](World& w) {
            FakeSystem system;
            CConnectionController c(nullptr, &system);
            system.DetectNetworkConfiguration();
            // Before InitRouteManager the call lays nothing.
            c.AddHostRoute(L"198.51.100.1");
            Expect(RouteOf("198.51.100.1") == "none", "nothing before the route manager is initialised");
            Expect(c.InitRouteManager(), "route manager");
            // Written before the refused addresses are tried, so the local host list is in place
            // when they are checked.
            WriteLocalHostIni(w.folder.wpath());
            // Each of these must add nothing: empty, loopback, a name, an address on the local
            // link, a name with dots, an address with a trailing space and one with three parts.
            for (const wchar_t* refused : {L"", L"127.0.0.1", L"localhost", L"192.168.50.77", L"example.com",
                                           L"198.51.100.1 ", L"1.2.3"})
                c.AddHostRoute(refused);
            Expect(c.GetRouteManager().RouteCount() == 0,
                   "local, empty and non-dotted addresses get no route");
            // The repeat must not add a second route; with the proxy IP route the count is 2.
            c.AddHostRoute(L"198.51.100.1");
            c.AddHostRoute(L"198.51.100.1");
            c.AddProxyIpHostRoute("198.51.100.2");
            Expect(c.GetRouteManager().RouteCount() == 2, "one route per address");
            Expect(RouteOf("198.51.100.1") == "direct" && RouteOf("198.51.100.2") == "direct", "direct");
            Expect(c.HasHostRoute(L"198.51.100.1"), "remembered");
        }));
}

TEST(ConnectionController, LocalNodeRoutesItsExitAddressOnlyWhenDotted) {
    // A clean address with a newline is routed; one followed by other text, or an empty reply, is
    // not.
    for (auto [exitText, routed] : {std::pair{std::string("198.51.100.9\n"), true},
                                    {std::string("198.51.100.9; rm -rf /"), false},
                                    {std::string(""), false}}) {
        EXPECT_EQ(0, InWorld([&](World& w) {
                      FakeSystem system;
                      RecordingView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      // A SOCKS 5 node on the loopback address, for which the controller asks the
                      // tester for the real exit address.
                      w.node->type = kNodeSocks5;
                      w.node->host = "127.0.0.1";
                      system.exitText = exitText;
                      CConnectionController c(&view, &system);
                      Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                      Texts status = view.Status();
                      // The fourth status line is the request for the exit address and the fifth
                      // its outcome.
                      Expect(status.size() > 3 && status[3] == "Retrieving the actual proxy IP address...",
                             "asks");
                      std::string want = routed ? "Your actual proxy IP is: 198.51.100.9"
                                                : "Retrieving the actual proxy IP address...Failed!";
                      Expect(status.size() > 4 && status[4] == want, "exit text: " + Join(status));
                      // Only a well-formed exit address gets a direct host route; the node's own
                      // loopback address never gets one.
                      Expect(RouteOf("198.51.100.9") == (routed ? "direct" : "none"), "exit route");
                      Expect(RouteOf("127.0.0.1") == "none", "no route for the local node");
                  }));
    }
}

// Under a catalogue (German here), the failure's reason and the preset
// taken instead stand in the slots of translated texts.
TEST(ConnectionController, SmartDnsFailureFallsBackForThisAttempt) {
    // The catalogue is compiled outside the child with msgfmt into de/LC_MESSAGES, where
    // bindtextdomain below finds it for LANGUAGE=de.
    TempFolder lang("kelt");
    {
        std::ofstream po(lang.path() + "/kelt.po");
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "msgid \"Failed to start smart DNS service... (%s)\"\n"
              "msgstr \"Smart-DNS startet nicht (%s)\"\n\n"
              "msgid \"Using %s (%s) instead for this connect.\"\n"
              "msgstr \"Diesmal %s (%s) statt dessen.\"\n";
    }
    std::string out;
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
            bind_textdomain_codeset(kTranslationDomain, "UTF-8");
            FakeSystem system;
            RecordingView view;
            platform::RecordingMessageBoxSink boxes;
            platform::ScopedMessageBoxSink scope(&boxes);
            // The DNS settings are saved to the program folder with smart DNS (id 0) current, so
            // the file can be checked afterwards.
            CDNSManager::GetInstance()->SetDataPath(GetAppFolder().c_str());
            CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
            CDNSManager::GetInstance()->Save();
            // Smart DNS fails to start; the connect must still succeed by using preset 2 for this
            // attempt only.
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
            // Preset 2 is current in memory, but the saved file still says 0, so the next connect
            // tries smart DNS again.
            Expect(CDNSManager::GetInstance()->GetCurrentDNS()->id == 2, "preset 2 current");
            Expect(system.Called("SetDnsServers ORVEX 1 208.67.222.222"), "its servers on the adapter");
            Expect(ReadFile(WideToUtf8String(CDNSManager::GetInstance()->FilePath())).find("CurrentDNS=0") !=
                       std::string::npos,
                   "the file still says smart DNS");
        }));
}

// Mode 2 uses the system proxy alone: no TUN, no engine, no route and no table.
TEST(ConnectionController, WebBrowserModeTouchesNoRouteAndDisconnectsByTheConnectingMode) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CProxyModeMgr::GetInstance()->SetCurrentMode(2);  // skip domestic sites
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  // Only the TCP test and "Connected!" are shown; the network steps are skipped
                  // entirely.
                  ExpectTexts(view.Status(), {"Testing TCP connection for current node...", "Connected!"},
                              "status");
                  Expect(system.Called("ChangeSystemProxy 1"), "proxy switched");
                  Expect(!system.Called("SetTapAddress") && !system.Called("StartEngine") &&
                             OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "no adapter, engine, route or table");

                  // The mode shown may change while connected; the teardown follows the
                  // mode that connected.
                  CProxyModeMgr::GetInstance()->SetCurrentMode(0);
                  // The mode is switched back to 0 before the disconnect, yet the teardown must be
                  // the web one of the mode that connected.
                  system.calls.clear();
                  c.OnWorkerRun(CConnectionController::kActionDisconnect);
                  ExpectTexts(system.calls,
                              {"RemoveSystemProxy", "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                              "web teardown");

                  system.calls.clear();
                  view.status.clear();
                  // The HTTP front reports not running, so a mode 1 connect stops at once with the
                  // common epilogue.
                  system.frontStarted = 0;
                  CProxyModeMgr::GetInstance()->SetCurrentMode(1);
                  Expect(RunConnect(c) == CConnectionController::kDisconnected, "front down");
                  ExpectTexts(view.Status(), {"HTTP is not started."}, "status");
                  Expect(system.Called("StopEngine") && system.Called("RelayDisable"), "epilogue");
              }));
}

// A disconnect with nothing connected still fires both its events, but changes nothing and shows
// nothing.
TEST(ConnectionController, DisconnectWhenNothingIsConnectedStillFiresItsEvents) {
    for (CConnectionController::State state :
         {CConnectionController::kDisconnected, CConnectionController::kDisconnecting}) {
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      RecordingView view;
                      CConnectionController c(&view, &system);
                      // Both a disconnected and a disconnecting state must be left as they are.
                      c.SetConnectionState(state);
                      c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      Expect(system.events == std::vector<int>{2, 3}, "both events");
                      Expect(system.calls.empty() && view.Status().empty(), "nothing undone, nothing shown");
                      Expect(c.GetConnectionState() == state, "state unchanged");
                      // Disconnect() refuses when there is nothing to disconnect.
                      Expect(!c.Disconnect(), "the command refuses");
                  }));
    }
}

// A disconnect while the worker is blocked in the adapter wait must return at once, cancel the
// connect and undo what it laid.
TEST(ConnectionController, DisconnectDuringTheAdapterWaitCancelsAndJoinsTheConnect) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  // At least one adapter must be known, or Connect refuses before starting its
                  // worker.
                  c.SetTapAdapterCount(1);
                  std::promise<void> waiting, release;
                  std::shared_future<void> released = release.get_future().share();
                  std::once_flag once;
                  system.adapterUp = false;
                  // The worker stays blocked until the test releases it, as it would in
                  // a box that the caller's thread has to show: Disconnect must not wait.
                  system.onPause = [&](uint32_t ms, CCancelFlag& cancel) {
                      std::call_once(once, [&] { waiting.set_value(); });
                      released.wait();
                      return cancel.WaitFor(ms * 100);  // far beyond the test's life unless cancelled
                  };
                  Expect(c.Connect(), "connect starts");
                  bounded::NeedWithin(waiting.get_future(), 20s, "the connect's adapter wait");
                  // Disconnect must return while the worker is still blocked.
                  Expect(c.Disconnect(), "disconnect accepted while connecting");
                  release.set_value();
                  // Wait joins the worker, so the checks below see the connect fully undone.
                  c.Wait();
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "state 0");
                  Expect(boxes.Boxes().empty(), "no time-out box");
                  Expect(system.Called("StopEngine") && system.Called("ResetTapAddress ORVEX 1"),
                         "connect undone");
                  // Before Connect and the disconnect's two events; After Connect never fires.
                  Expect(system.events == std::vector<int>({0, 2, 3}), "events");
              }));
}

// The program's end when its UI thread is held: another thread gives back
// what the connection changed, with the disconnect's own steps and none of
// the view's; where a disconnect is already running, it returns only once
// that one has given everything back, and never runs a step twice.
TEST(ConnectionController, GiveBackAtEndIsTheDisconnectSerialisedWithIt) {
    // The give-back at the end runs the disconnect's own steps without telling the view, and a
    // second call finds nothing left, returning false.
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  system.calls.clear();
                  view.status.clear();
                  Expect(CConnectionController::GiveBackAtEnd(), "given back");
                  ExpectTexts(system.calls,
                              {"RelayClearBypassRoutes", "StopEngine", "ResetTapAddress ORVEX 1",
                               "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                              "the disconnect's steps");
                  Expect(view.Status().empty(), "the view left alone: " + Join(view.Status()));
                  Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "routes and table gone");
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                  Expect(!CConnectionController::GiveBackAtEnd(), "nothing left to give back");
              }));
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  system.calls.clear();
                  std::promise<void> stopping, release;
                  std::shared_future<void> released = release.get_future().share();
                  std::once_flag once;
                  // The first engine stop of the disconnect blocks until released, so the
                  // give-back at the end starts while that disconnect is still running.
                  system.onStopEngine = [&] {
                      std::call_once(once, [&] {
                          stopping.set_value();
                          released.wait();
                      });
                  };
                  Expect(c.Disconnect(), "disconnect starts");
                  bounded::NeedWithin(stopping.get_future(), 20s, "the disconnect's engine stop");
                  // The give-back's thread reports whether the adapter reset had happened when it
                  // returned, which is true only if it waited for the running disconnect.
                  auto end = std::async(std::launch::async, [&] {
                      CConnectionController::GiveBackAtEnd();
                      return system.Called("ResetTapAddress");
                  });
                  // Time for a give-back that does not wait to show it.
                  end.wait_for(std::chrono::milliseconds(200));
                  release.set_value();
                  bounded::NeedWithin(end, 20s, "the give-back at the end, the disconnect let go");
                  Expect(end.get(), "returned before the running disconnect had given back");
                  c.Wait();
                  // The disconnect and the give-back together run each step exactly once.
                  ExpectTexts(system.calls,
                              {"RelayClearBypassRoutes", "StopEngine", "ResetTapAddress ORVEX 1",
                               "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                              "each step once");
              }));
}

// The end's give-back while a connect is inside a step that changes the
// machine: it waits for that step, and the connect lays nothing after it
// returns. While the step runs, LeftAtEnd names what may be laid by then.
TEST(ConnectionController, NothingOfAConnectIsLaidAfterTheGiveBackAtEnd) {
    // step names where the connect is held; left is what LeftAtEnd must name while it is held
    // there.
    struct Row {
        const char* step;  // "routes": the route manager's first step
        std::function<void()> arrange;
        std::string left;
    };
    // The names LeftAtEnd uses, built up as the connect gets further.
    const std::string tun = "the TUN's address";
    const std::string dns = tun + ", the resolver file";
    // Rows in connect order: each step adds to what may already be laid, e.g. at SetDnsServers the
    // TUN's address and the resolver file.
    const Row rows[] = {
        {"StartSmartDns", [] { CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L""); }, "smart DNS"},
        {"SetTapAddress", [] {}, tun},
        {"SetDnsServers", [] {}, dns},
        {"StartEngine", [] {}, dns},
        {"SetInterfaceMetrics", [] {}, dns},
        {"routes", [] {}, dns + ", routes, the IPv6 refusal"},
        {"ChangeSystemProxy", [] { CProxyModeMgr::GetInstance()->SetCurrentMode(2); }, "the system proxy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                Doubles doubles;
                FakeSystem& system = doubles.system;
                row.arrange();
                std::promise<void> entered, release;
                std::shared_future<void> released = release.get_future().share();
                auto hold = [&] {
                    entered.set_value();
                    released.wait();
                };
                CConnectionController c(&doubles.view, &system);
                // The routes step is held by the route manager's network system; every other step
                // by FakeSystem's hold.
                if (std::string(row.step) == "routes") {
                    c.GetRouteManager().SetNetworkSystemForTest(std::make_unique<HoldingRouteSystem>(hold));
                } else {
                    system.holdAt = row.step;
                    system.onHold = hold;
                }
                auto connect = std::async(std::launch::async, [&] { RunConnect(c); });
                bounded::NeedWithin(entered.get_future(), 20s, std::string("the connect at ") + row.step);
                // Read while the step is held, before the give-back starts.
                std::string left = CConnectionController::LeftAtEnd();
                auto end = std::async(std::launch::async, [&] {
                    CConnectionController::GiveBackAtEnd();
                    // Logged after the give-back returns, so CalledAfter lists every step the
                    // connect ran after it.
                    system.Log("given back");
                });
                // Only a give-back that does not wait for the step comes back
                // while it is held; this bounds how long the test looks for one.
                bool returnedWhileHeld =
                    end.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
                release.set_value();
                bounded::NeedWithin(end, 20s, "the give-back at the end, the step let go");
                bounded::NeedWithin(connect, 20s, "the connect, the step let go");
                // The give-back must have waited for the held step, and nothing may be called
                // after it.
                Expect(!returnedWhileHeld, "the give-back returned while the step was laying");
                ExpectTexts(system.CalledAfter("given back"), {}, "called after the give-back");
                Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                       "routes and table given back: " + OurRoutes());
                Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                Expect(left == row.left, "left while held: " + left);
                Expect(CConnectionController::LeftAtEnd().empty(),
                       "left after: " + CConnectionController::LeftAtEnd());
            }));
    }
}

// A view call that waits (a paused terminal, a display that holds its
// reply) never holds the end's give-back: the disconnect's lock is not held
// while the window is told.
TEST(ConnectionController, AViewCallThatWaitsNeverHoldsTheGiveBackAtEnd) {
    // A view whose chosen call starts the give-back at the end on another thread and waits up to
    // five seconds for it, from inside the view call.
    struct HeldView : RecordingView {
        void SetStatusText(const std::wstring& text) override {
            RecordingView::SetStatusText(text);
            Hold(WideToUtf8String(text));
        }
        void ShowUdpOffNotice() override {
            RecordingView::ShowUdpOffNotice();
            Hold("ShowUdpOffNotice");
        }
        void HideUdpOffNotice() override {
            RecordingView::HideUdpOffNotice();
            Hold("HideUdpOffNotice");
        }
        // On the call named heldAt: the give-back on another thread, and
        // this call waits for it (bounded, so that a held one fails).
        void Hold(const std::string& call) {
            // Only the named call, and only once per view.
            if (call != heldAt || end.joinable()) return;
            std::promise<void> done;
            returned = done.get_future();
            // The promise is moved into the thread, which sets it only after the give-back has
            // returned.
            end = std::thread([done = std::move(done)]() mutable {
                CConnectionController::GiveBackAtEnd();
                done.set_value();
            });
            // True only if the give-back finished while the view call was still holding the
            // controller's thread.
            gaveBack = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        }
        std::string heldAt;
        std::thread end;
        std::future<void> returned;
        bool gaveBack = false;
    };
    struct Row {
        const char* call;
        bool inTheConnect;
    };
    // Two view calls made during the disconnect and one made during the connect.
    for (const Row& row :
         {Row{"DisConnecting...", false}, Row{"HideUdpOffNotice", false}, Row{"ShowUdpOffNotice", true}}) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      // The failed UDP test makes the connect show its UDP notice, one of the held
                      // calls.
                      system.udpPasses = 0;  // the connect shows its UDP notice
                      HeldView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      CConnectionController c(&view, &system);
                      view.heldAt = row.call;
                      RunConnect(c);
                      // For the disconnect rows the connect must succeed first, then the
                      // disconnect reaches the held call.
                      if (!row.inTheConnect) {
                          Expect(c.IsConnected(), "connected");
                          c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      }
                      Expect(view.end.joinable(), "the view call was made");
                      if (view.end.joinable()) {
                          bounded::NeedWithin(view.returned, 20s,
                                              "the give-back at the end, the view call done");
                          view.end.join();
                      }
                      Expect(view.gaveBack, "the give-back waited for the view call");
                      Expect(OurRoutes().empty() && NftTable(kOurTable).empty(), "given back");
                      Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                  }));
    }
}

// A connect held after its last look at the cancel and before its step's
// lock (here: while the view is told of the step) lays nothing once the
// end's give-back ran meanwhile: the step looks again under the lock.
TEST(ConnectionController, AConnectHeldBeforeItsStepsLockLaysNothingAfterTheGiveBackAtEnd) {
    // A view that runs the whole give-back at the end inside the status call named heldAt, then
    // lets the connect go on.
    struct GivingBackView : RecordingView {
        void SetStatusText(const std::wstring& text) override {
            RecordingView::SetStatusText(text);
            if (WideToUtf8String(text) != heldAt || given) return;
            given = true;
            bounded::NeedWithin(std::async(std::launch::async,
                                           [this] {
                                               CConnectionController::GiveBackAtEnd();
                                               system->Log("given back");
                                           }),
                                20s, "the give-back at the end from the view call");
        }
        std::string heldAt;
        FakeSystem* system = nullptr;
        bool given = false;
    };
    struct Row {
        const char* heldAt;
        const char* step;
        bool smartDns;
    };
    // Each status text is shown just before the step named next to it, so the give-back falls
    // between the connect's cancel check and that step.
    for (const Row& row : {Row{"Starting smart DNS service...", "StartSmartDns", true},
                           Row{"Configging TAP network interface...", "SetTapAddress", false},
                           Row{"Starting TAP service...", "StartEngine", false},
                           Row{"Configging network...", "SetInterfaceMetrics", false}}) {
        SCOPED_TRACE(row.heldAt);
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      GivingBackView view;
                      view.heldAt = row.heldAt;
                      view.system = &system;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      if (row.smartDns) CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
                      CConnectionController c(&view, &system);
                      RunConnect(c);
                      Expect(view.given, "the view was told of the step");
                      // The relay's node changes nothing of the machine.
                      Texts after = system.CalledAfter("given back");
                      // RelaySetCurrentNode is removed before the comparison.
                      after.erase(std::remove(after.begin(), after.end(), "RelaySetCurrentNode"),
                                  after.end());
                      ExpectTexts(after, {}, "called after the give-back");
                      // The step the view held must never have run.
                      Expect(!system.Called(row.step), std::string(row.step) + " ran");
                      Expect(OurRoutes().empty() && NftTable(kOurTable).empty(), "nothing laid");
                      Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                      Expect(CConnectionController::LeftAtEnd().empty(),
                             "left: " + CConnectionController::LeftAtEnd());
                  }));
    }
}

// Once the end gave the machine back, the controller's connect stays
// cancelled whoever resets its cancel flag afterwards (here the pause
// itself): the stop flag the give-back set counts as a cancel.
TEST(ConnectionController, AResetCancelFlagDoesNotRestartAConnectAfterTheGiveBackAtEnd) {
    // The give-back at the end must stop the connect even if the cancel flag is reset afterwards
    // and the wait reports no cancel.
    EXPECT_EQ(0, InWorld([](World&) {
                  Doubles doubles;
                  FakeSystem& system = doubles.system;
                  bool once = false;
                  // The first pause runs the give-back, resets the cancel and answers "not
                  // cancelled"; later pauses answer the flag as it stands.
                  system.onPause = [&](uint32_t, CCancelFlag& cancel) {
                      if (once) return cancel.IsSet();
                      once = true;
                      bounded::NeedWithin(std::async(std::launch::async,
                                                     [&] {
                                                         CConnectionController::GiveBackAtEnd();
                                                         system.Log("given back");
                                                     }),
                                          20s, "the give-back at the end from the adapter wait");
                      cancel.Reset();
                      return false;
                  };
                  CConnectionController c(&doubles.view, &system);
                  RunConnect(c);
                  Expect(once, "the adapter wait was reached");
                  ExpectTexts(system.CalledAfter("given back"), {}, "called after the give-back");
                  Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "routes laid after the give-back: " + OurRoutes());
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
              }));
}

// A failed connect takes back what it laid under the disconnect's lock:
// the end's give-back that comes meanwhile waits for that undo, and no
// step of it runs twice.
TEST(ConnectionController, AFailedConnectsUndoHoldsTheGiveBackAtEnd) {
    // The undo of a failed connect holds the disconnect's lock, so the give-back at the end waits
    // for it, and no undo step runs twice.
    EXPECT_EQ(
        0, InWorld([](World&) {
            Doubles doubles;
            FakeSystem& system = doubles.system;
            // The engine fails to start, so the connect's undo runs, and its engine stop is where
            // the test holds it.
            system.engineStarts = 0;
            std::promise<void> entered, release;
            std::shared_future<void> released = release.get_future().share();
            std::once_flag once;
            system.onStopEngine = [&] {
                std::call_once(once, [&] {
                    entered.set_value();
                    released.wait();
                });
            };
            CConnectionController c(&doubles.view, &system);
            auto connect = std::async(std::launch::async, [&] { RunConnect(c); });
            bounded::NeedWithin(entered.get_future(), 20s, "the failed connect's undo to stop the engine");
            auto end = std::async(std::launch::async, [&] { CConnectionController::GiveBackAtEnd(); });
            // A give-back that did not wait for the undo would return within this time.
            bool returnedWhileHeld =
                end.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
            release.set_value();
            bounded::NeedWithin(end, 20s, "the give-back at the end, the undo let go");
            bounded::NeedWithin(connect, 20s, "the failed connect, the undo let go");
            Expect(!returnedWhileHeld, "the give-back returned while the undo was running");
            // Counted over the whole log: one engine stop and one adapter reset across the undo
            // and the give-back.
            int stops = 0, resets = 0;
            for (const std::string& call : system.calls) {
                stops += call == "StopEngine";
                resets += call.rfind("ResetTapAddress", 0) == 0;
            }
            Expect(stops == 1 && resets == 1, "undo steps: " + Join(system.calls));
            Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
            Expect(CConnectionController::LeftAtEnd().empty(), "left: " + CConnectionController::LeftAtEnd());
        }));
}

// Whatever stops a connect after smart DNS was started (also one that
// failed to start and wrote part of its configuration), smart DNS is
// stopped and what it wrote removed, once. A connect without it does not
// touch it; one that connected leaves it running past its disconnect.
TEST(ConnectionController, AFailedConnectTakesBackSmartDns) {
    // connects says whether the row ends connected; every other row stops the connect somewhere
    // after smart DNS was started.
    struct Row {
        const char* name;
        std::function<void(FakeSystem&)> arrange;
        bool connects;
    };
    const Row rows[] = {
        {"tcp test fails", [](FakeSystem& s) { s.tcpPasses = 0; }, false},
        {"smart DNS fails to start", [](FakeSystem& s) { s.smartDnsStarts = false, s.tcpPasses = 0; }, false},
        {"engine does not start", [](FakeSystem& s) { s.engineStarts = 0; }, false},
        {"adapter never up", [](FakeSystem& s) { s.adapterUp = false; }, false},
        {"route manager refuses",
         [](FakeSystem& s) {
             s.afterDetect = [] {
                 CSettings::GetInstance().network.local_connection_shortest_r_ifindex = 9999;
             };
         },
         false},
        {"cancelled in the adapter wait",
         [](FakeSystem& s) {
             s.adapterUp = false;
             // Every pause reports a cancel, so the adapter wait ends as cancelled.
             s.onPause = [](uint32_t, CCancelFlag&) { return true; };
         },
         false},
        {"connected, then disconnected", [](FakeSystem&) {}, true},
        {"given back at the end while connecting",
         [](FakeSystem& s) {
             s.adapterUp = false;
             // The give-back at the end runs inside the adapter wait, then the wait reports a
             // cancel.
             s.onPause = [](uint32_t, CCancelFlag&) {
                 bounded::NeedWithin(
                     std::async(std::launch::async, [] { CConnectionController::GiveBackAtEnd(); }), 20s,
                     "the give-back at the end from the adapter wait");
                 return true;
             };
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, InWorld([&](World&) {
                      Doubles doubles;
                      FakeSystem& system = doubles.system;
                      // Smart DNS is made current, so every row starts it.
                      CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
                      row.arrange(system);
                      CConnectionController c(&doubles.view, &system);
                      Expect((RunConnect(c) == CConnectionController::kConnected) == row.connects, "state");
                      // A connect that succeeded leaves smart DNS running after its disconnect.
                      if (row.connects) {
                          c.OnWorkerRun(CConnectionController::kActionDisconnect);
                          Expect(!system.Called("StopSmartDns"), "a connected smart DNS was stopped");
                          return;
                      }
                      // Exactly one stop after the start, and none anywhere else in the log.
                      Texts after = system.CalledAfter("StartSmartDns");
                      Expect(std::count(after.begin(), after.end(), "StopSmartDns") == 1 &&
                                 std::count(system.calls.begin(), system.calls.end(), "StopSmartDns") == 1,
                             "smart DNS not stopped once after its start: " + Join(system.calls));
                      Expect(CConnectionController::LeftAtEnd().empty(),
                             "left: " + CConnectionController::LeftAtEnd());
                  }));
    }
    // With the world's preset 2 smart DNS is never started, so a failed connect must not stop it.
    EXPECT_EQ(0, InWorld([](World&) {
                  Doubles doubles;
                  doubles.system.tcpPasses = 0;
                  CConnectionController c(&doubles.view, &doubles.system);
                  RunConnect(c);
                  Expect(!doubles.system.Called("StopSmartDns"), "smart DNS stopped without being started");
              }));
}

// A signal during the last step of a connect (its routes and the IPv6
// refusal; in web mode the system proxy) cancels it before it counts as
// made: no "Connected!", the state is back, and everything the step laid
// is given back, as by a failed connect.
TEST(ConnectionController, ACancelDuringTheLastStepStopsTheConnectBeforeItIsMade) {
    // A cancel raised from inside the last step, the routes or the system proxy, must stop the
    // connect before it counts as made.
    for (const char* step : {"routes", "ChangeSystemProxy"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                Doubles doubles;
                FakeSystem& system = doubles.system;
                CConnectionController c(&doubles.view, &system);
                // Cancel is called from within the step's own call, on the connect's thread.
                auto cancel = [&] { c.Cancel(); };
                if (std::string(step) == "routes") {
                    c.GetRouteManager().SetNetworkSystemForTest(std::make_unique<HoldingRouteSystem>(cancel));
                } else {
                    CProxyModeMgr::GetInstance()->SetCurrentMode(2);
                    system.holdAt = step;
                    system.onHold = cancel;
                }
                Expect(RunConnect(c) == CConnectionController::kDisconnected, "connected after the cancel");
                const Texts status = doubles.view.Status();
                Expect(std::find(status.begin(), status.end(), "Connected!") == status.end(),
                       "said connected: " + Join(status));
                Expect(system.events == std::vector<int>{0}, "After Connect fired");
                Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                       "left: " + OurRoutes() + OurIpv6Routes() + NftTable(kOurTable));
                // The routes row must have reset the adapter; the web row must have removed the
                // system proxy.
                Expect(std::string(step) == "routes" ? system.Called("ResetTapAddress")
                                                     : system.Called("RemoveSystemProxy"),
                       "not given back: " + Join(system.calls));
                Expect(CConnectionController::LeftAtEnd().empty(),
                       "left: " + CConnectionController::LeftAtEnd());
            }));
    }
}

// A disconnect gives the IPv4 routes, the TUN's address and the resolver
// file back while IPv6 is still refused, and the refusal (its routes and
// our table) last: no moment of the give-back lets IPv6 leave. The table
// held the whole connection with the owner flag, said once.
TEST(ConnectionController, TheGiveBackTakesTheIpv6RefusalLast) {
    // Takes a snapshot of our routes and table at the moment the adapter is reset, to show what
    // was still there then.
    struct Watching : FakeSystem {
        TapAddressReset ResetTapAddress(const std::wstring& name) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(name);
            ipv4Routes = OurRoutes();
            ipv6Routes = OurIpv6Routes();
            table = NftTable(kOurTable);
            return r;
        }
        std::string ipv4Routes, ipv6Routes, table;
    };
    EXPECT_EQ(
        0, InWorld([](World&) {
            Watching system;
            RecordingView view;
            platform::RecordingMessageBoxSink boxes;
            platform::ScopedMessageBoxSink scope(&boxes);
            CConnectionController c(&view, &system);
            testing::internal::CaptureStderr();
            const int state = RunConnect(c);
            const std::string log = testing::internal::GetCapturedStderr();
            Expect(state == CConnectionController::kConnected, "connected");
            // The owner-flag line is expected, while no line about IPv6 leaving or being refused
            // may appear.
            Expect(log.find("IPv6 refusal: our packet-filter table holds nf_tables' owner flag") !=
                           std::string::npos &&
                       log.find("IPv6 is") == std::string::npos,
                   "log: " + log);
            c.OnWorkerRun(CConnectionController::kActionDisconnect);
            // At the reset the IPv4 routes are already gone, while the unreachable routes and the
            // table are still there.
            Expect(system.ipv4Routes.empty(), "IPv4 routes still there at the address: " + system.ipv4Routes);
            Expect(system.ipv6Routes.find("unreachable ::/1 ") != std::string::npos &&
                       system.table.find("reject with icmpv6 no-route") != std::string::npos,
                   "the IPv6 refusal was gone before the address: " + system.ipv6Routes + system.table);
            Expect(OurIpv6Routes().empty() && NftTable(kOurTable).empty(), "the IPv6 refusal stays");
            Expect(CConnectionController::LeftAtEnd().empty(), "left: " + CConnectionController::LeftAtEnd());
        }));
}

// A helper that does not answer costs a connect's steps its time once: the
// steps of one connect that run it (here the TUN's DNS, twice, as
// resolvectl does) wait for it the first time only. A give-back never
// skips it for that: the failed connect's undo (the DNS's withdrawal) tries
// it anew, and so does the next connect.
TEST(ConnectionController, AHungHelperIsWaitedForOncePerConnect) {
    // Runs a helper with a 300 ms limit twice when setting DNS and once when resetting the
    // adapter; the helper logs a line and then never answers.
    struct HelperSystem : FakeSystem {
        void SetDnsServers(const std::wstring& name, const std::wstring& a, const std::wstring& b) override {
            FakeSystem::SetDnsServers(name, a, b);
            platform::RunProcess(helper, {"resolvectl", "dns"}, {}, nullptr, 300);
            platform::RunProcess(helper, {"resolvectl", "domain"}, {}, nullptr, 300);
        }
        TapAddressReset ResetTapAddress(const std::wstring& name) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(name);
            platform::RunProcess(helper, {"resolvectl", "revert"}, {}, nullptr, 300);
            return r;
        }
        std::string helper;
    };
    TempFolder folder("hung-helper");
    const std::string helper = folder.path() + "/resolvectl", starts = folder.path() + "/starts";
    // Each start appends one line to starts and then sleeps for a minute, so every run that is not
    // skipped times out.
    std::ofstream(helper) << "#!/bin/sh\necho started >> " << starts << "\nexec sleep 60\n";
    chmod(helper.c_str(), 0755);
    EXPECT_EQ(0, InWorld([&](World&) {
                  HelperSystem system;
                  system.helper = helper;
                  // The engine fails after the DNS step, so the failed connect's undo runs the
                  // reset and its helper.
                  system.engineStarts = 0;  // fails after the DNS: its undo runs the helper again
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  auto startsSoFar = [&] {
                      std::ifstream in(starts);
                      int n = 0;
                      for (std::string line; std::getline(in, line);) ++n;
                      return n;
                  };
                  // Each connect starts the helper twice, once in its steps (the second run is
                  // skipped) and once in its undo: 2 after the first connect, 4 after the second.
                  for (int connect = 1; connect <= 2; ++connect) {
                      RunConnect(c);
                      Expect(system.Called("ResetTapAddress"), "the undo ran");
                      Expect(startsSoFar() == 2 * connect, "connect " + std::to_string(connect) + ": " +
                                                               std::to_string(startsSoFar()) +
                                                               " starts of the hung helper, not one in its "
                                                               "steps and one in its undo");
                  }
              }));
}

// Connect refuses without a counted adapter, then without a current node; each refusal shows a
// status text and a box, and neither starts a worker.
TEST(ConnectionController, ConnectCommandRefusals) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  Expect(!c.Connect(), "no TAP adapter counted");
                  c.SetTapAdapterCount(1);
                  CNodeMgr::GetInstance()->ClearCurrentNode();
                  Expect(!c.Connect(), "no node");
                  ExpectTexts(
                      view.Status(),
                      {"TUN virtual network card is not installed.", "Please add and select a proxy first."},
                      "status");
                  Expect(boxes.Boxes().size() == 2 && system.events.empty(), "boxes, no worker");
              }));
}

// The programs' end when the give-back hangs at a step, in a helper that
// never answers: at the hard deadline the guard's line names that step and
// its helper, and what stays; the status is a failed end's, though the
// window's own would be 0.
TEST(ConnectionController, TheEndsLineNamesTheGiveBackStepThatDidNotFinish) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    // The reset runs a helper that sleeps longer than the guard's deadline, so the give-back never
    // finishes its step.
    struct HungRevertSystem : FakeSystem {
        TapAddressReset ResetTapAddress(const std::wstring& name) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(name);
            platform::RunProcess(helper, {"resolvectl", "revert", "orvex1"}, {}, nullptr, 60000);
            return r;
        }
        std::string helper;
    };
    TempFolder folder("hung-step");
    const std::string helper = folder.path() + "/resolvectl";
    std::ofstream(helper) << "#!/bin/sh\nexec sleep 600\n";
    chmod(helper.c_str(), 0755);
    EXPECT_EQ(
        0, InWorld([&](World&) {
            // The guard ends the process it runs in: one of the world's own.
            Ended ended = EndInChild(20, [&] {
                HungRevertSystem system;
                system.helper = helper;
                RecordingView view;
                CConnectionController c(&view, &system);
                if (RunConnect(c) != CConnectionController::kConnected) _exit(100);
                CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CConnectionController::LeftAtEnd,
                                 &CConnectionController::UnfinishedAtEnd, nullptr, 0},
                                50, 1500);
                guard.Request();
                // The child waits for signals only; the guard has to end it.
                for (;;) pause();
            });
            Expect(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1,
                   "status " + std::to_string(ended.status));
            const std::string head =
                "status: Ended at its deadline: the TUN's address and the resolver file (resolvectl "
                "revert) did not finish; ";
            const std::string tail = " not given back in time; the next start gives them back.\n";
            // The guard's line is the last: the connect's own lines come first.
            const size_t line = ended.said.rfind("status: ");
            const std::string said = line == std::string::npos ? ended.said : ended.said.substr(line);
            Expect(said.rfind(head, 0) == 0 && said.size() > head.size() + tail.size() &&
                       said.compare(said.size() - tail.size(), tail.size(), tail) == 0 &&
                       said.find("the TUN's address, the resolver file", head.size()) != std::string::npos,
                   "the line: " + said);
        }));
}

// The kernel's network system for the route manager, whose give-back
// answers can be made to fail: the first IPv4 route's delete refused, and
// the IPv6 table's removal answered as staying or as another program's.
class GiveBackAnswers : public Ipv6RefusalAnswers {
public:
    // Lays the table normally, as no failure text is set.
    GiveBackAnswers() : Ipv6RefusalAnswers(0) { tableFailure.clear(); }
    int DeleteRoutes(const std::vector<RouteValue>& r, bool any, std::vector<int>* out) override {
        int rc = Ipv6RefusalAnswers::DeleteRoutes(r, any, out);
        // Only the first route's result is turned into a refusal; the others keep their real
        // answers.
        if (refuseRouteDelete && !out->empty()) (*out)[0] = -EPERM;
        return rc;
    }
    platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) override {
        platform::Ipv6TableRemoval real = Ipv6RefusalAnswers::RemoveIpv6RejectTable(said);
        // Without a forced answer the real removal's result is returned.
        if (!removal) return real;
        *said = "answered so by the test";
        return *removal;
    }
    bool refuseRouteDelete = false;
    std::optional<platform::Ipv6TableRemoval> removal;
};

// Each give-back step counts by its own answer: what a step could not give
// back stays in the record (LeftAtEnd, and so larkmoor-connect's status),
// the disconnect names it after "Disconnected!", and the end guard's
// give-back, once it returns, says it in place of "given back" and ends
// with 1 where the normal end's status is 0. A table of our name that
// another program owns is not ours: nothing stays.
TEST(ConnectionController, WhatAGiveBackStepDidNotGiveBackStaysAndIsTold) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    // mode 0 sends everything through the tunnel and mode 2 uses the system proxy; stays is what
    // LeftAtEnd must name after the give-back.
    struct Row {
        const char* name;
        int mode;  // 0: all through the tunnel; 2: the web-browser mode
        std::function<void(FakeSystem&, GiveBackAnswers&)> fail;
        std::string stays;
    };
    const Row rows[] = {
        {"nothing fails", 0, [](FakeSystem&, GiveBackAnswers&) {}, ""},
        {"the TUN's address stays", 0, [](FakeSystem& s, GiveBackAnswers&) { s.reset.address = false; },
         "the TUN's address"},
        {"the resolver file stays", 0, [](FakeSystem& s, GiveBackAnswers&) { s.reset.dns = false; },
         "the resolver file"},
        {"a route's delete refused", 0, [](FakeSystem&, GiveBackAnswers& a) { a.refuseRouteDelete = true; },
         "routes"},
        {"the IPv6 table stays", 0,
         [](FakeSystem&, GiveBackAnswers& a) { a.removal = platform::Ipv6TableRemoval::kStays; },
         "the IPv6 refusal"},
        {"another program's table", 0,
         [](FakeSystem&, GiveBackAnswers& a) { a.removal = platform::Ipv6TableRemoval::kAnothers; }, ""},
        {"the address and the resolver file stay", 0,
         [](FakeSystem& s, GiveBackAnswers&) {
             s.reset = TapAddressReset{false, false};
         },
         "the TUN's address, the resolver file"},
        {"the system proxy stays", 2, [](FakeSystem& s, GiveBackAnswers&) { s.proxyRestored = false; },
         "the system proxy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A connect of the row's, its give-back's steps failing as the row says.
        auto connect = [&row](FakeSystem& system, CConnectionController& c) {
            CProxyModeMgr::GetInstance()->SetCurrentMode(row.mode);
            auto answers = std::make_unique<GiveBackAnswers>();
            row.fail(system, *answers);
            c.GetRouteManager().SetNetworkSystemForTest(std::move(answers));
            return RunConnect(c) == CConnectionController::kConnected;
        };
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      RecordingView view;
                      CConnectionController c(&view, &system);
                      Expect(connect(system, c), "connected");
                      // Cleared after the connect, so only the disconnect's lines are compared.
                      view.status.clear();
                      c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      Texts want{"DisConnecting...", "Disconnected!"};
                      // A leftover is named on one further line after "Disconnected!".
                      if (!row.stays.empty()) want.push_back("Not given back: " + row.stays + ".");
                      ExpectTexts(view.Status(), want, "the disconnect's lines");
                      Expect(CConnectionController::LeftAtEnd() == row.stays,
                             "the record: " + CConnectionController::LeftAtEnd());
                  }));
        EXPECT_EQ(
            0, InWorld([&](World&) {
                // The guard ends the process it runs in: one of the world's own.
                Ended ended = EndInChild(20, [&] {
                    FakeSystem system;
                    RecordingView view;
                    CConnectionController c(&view, &system);
                    if (!connect(system, c)) _exit(100);
                    CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CConnectionController::LeftAtEnd,
                                     &CConnectionController::UnfinishedAtEnd, nullptr, 0,
                                     "its main thread, which did not answer"},
                                    50, 3000);
                    guard.Request();
                    for (;;) pause();
                });
                // The guard's line names what stays, or says everything was given back.
                const std::string head = "status: Ended without its main thread, which did not answer: ";
                const std::string line = head + (row.stays.empty() ? "the network settings were given back.\n"
                                                                   : row.stays + " not given back.\n");
                const size_t at = ended.said.rfind("status: ");
                Expect(at != std::string::npos && ended.said.substr(at) == line,
                       "the guard's line: " + ended.said);
                // The guard exits with 0 only when nothing stays, and with 1 otherwise.
                const int want = row.stays.empty() ? 0 : 1;
                Expect(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == want,
                       "the guard's status " + std::to_string(ended.status));
            }));
    }
}

TEST(ConnectionController, InstallDriver) {
    // With a TAP adapter known nothing is installed.
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  c.SetTapAdapterCount(1);
                  Expect(c.InstallDriver() == 1, "ok");
                  ExpectTexts(view.Status(), {"Installing driver...", "Ready!"}, "status");
                  Expect(!system.Called("InstallTapDriver"), "not installed");
              }));
    // Without one our TUN is created and found.
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  TempProgramFolder folder;
                  SetAppFolder(folder.wpath());
                  Expect(BuildLocalLink(), "link");
                  FakeSystem system;
                  system.realDriver = true;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  // The reinstall first uninstalls, then installs, then checks that the TUN is
                  // there.
                  c.OnWorkerRun(CConnectionController::kActionReinstallDriver);
                  ExpectTexts(view.Status(),
                              {"UnInstalling old drivers...", "Ready!", "Installing driver...",
                               "Checking whether the driver is installed correctly...", "Ready!"},
                              "status");
                  // The controller stores the name and guid of the adapter it found.
                  Expect(CSettings::GetInstance().network.tap_connection_name == L"ORVEX 1", "name");
                  Expect(CSettings::GetInstance().network.tap_connection_guid == L"orvex1", "guid");
                  Expect(c.GetTapAdapterCount() == 1, "count");
                  return g_failures;
              }));
    // An installer that creates nothing ends in the box.
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  TempProgramFolder folder;
                  SetAppFolder(folder.wpath());
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  Expect(c.InstallDriver() == 0, "fails");
                  ExpectTexts(
                      view.Status(),
                      {"Installing driver...", "Checking whether the driver is installed correctly...",
                       "TUN virtual network interface driver install failed."},
                      "status");
                  Expect(boxes.Boxes().size() == 1, "box");
                  return g_failures;
              }));
}

TEST(ConnectionController, ResolveNodeInfoFromAnEchoPeerAndAGeolocationService) {
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  // The node's address is put on the loopback, so an echo from it is answered
                  // inside the namespace.
                  NS_CHECK(Ip("addr add 198.51.100.7/32 dev lo"));
                  // One local responder stands in for every geolocation service, answering with
                  // Japan's country code.
                  HttpResponder geo(
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                      "{\"country_code\":\"JP\",\"country_name\":\"Japan\",\"region_name\":\"x\"}");
                  std::string base = "http://127.0.0.1:" + std::to_string(geo.port);
                  for (const char* key :
                       {"geo_service_1_base", "geo_service_2_base", "geo_service_3_base", "geo_text_base"})
                      CDeployment::GetInstance().Set(key, base);

                  CNodeInfo node;
                  node.host = "198.51.100.7";
                  CConnectionController::ResolveNodeInfo(&node);
                  // The echo gives a latency and the resolved address, and the reply's country
                  // code sets the country index.
                  Expect(node.latencyMs.load() >= 1, "latency measured");
                  Expect(node.GetResolvedAddress() == "198.51.100.7", "address from the echo reply");
                  Expect(GetCountryIndexByCode("JP") != -1 &&
                             node.countryIndex.load() == GetCountryIndexByCode("JP"),
                         "country");

                  // A name under .invalid cannot resolve, so the address stays empty and the
                  // country index stays -1.
                  CNodeInfo nowhere;
                  nowhere.host = "no-such-host.invalid";
                  CConnectionController::ResolveNodeInfo(&nowhere);
                  Expect(nowhere.GetResolvedAddress().empty() && nowhere.countryIndex.load() == -1,
                         "unresolved stays empty");
                  // Passes if the call returns for a null node.
                  CConnectionController::ResolveNodeInfo(nullptr);
                  return g_failures;
              }));
}

}  // namespace
