// The doubles and the world the connection controller's tests share: a
// recording view, testers and system whose outside effects are lines, the
// child's world (program folder, links, TUN, settings and one node) and
// the steps a connect's status goes through. Each case runs in a forked
// child inside a network namespace of its own (veth with a default route,
// our TUN), so real routes land only there.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/NodeMgr.h"
#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ConnectionController.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/network/TunDevice.h"
#include "platform/nftables/Ipv6RejectTable.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/netcontrol/NetcontrolTestSupport.h"
#include "tests/support/OwnNetNamespace.h"

namespace connection_controller_fixture {

using Texts = std::vector<std::string>;

inline const std::string kOurTable = std::string("ip6 ") + platform::kOurIpv6TableName;

// In a forked child: report a mismatch and count it.
inline int g_failures = 0;
inline void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "  mismatch: %s\n", what.c_str());
        ++g_failures;
    }
}
inline std::string Join(const Texts& texts) {
    std::string out;
    for (const auto& t : texts) out += "[" + t + "] ";
    return out;
}
inline void ExpectTexts(const Texts& got, const Texts& want, const std::string& what) {
    Expect(got == want, what + ": got " + Join(got) + "want " + Join(want));
}

class RecordingView : public IConnectionView {
public:
    void SetStatusText(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        status.push_back(WideToUtf8String(text));
    }
    void ShowUdpOffNotice() override { udpNotice = 1; }
    void HideUdpOffNotice() override { udpNotice = 0; }
    void EnableControls(bool enable) override { controlsEnabled = enable; }
    Texts Status() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return status;
    }
    Texts status;
    int udpNotice = -1;
    int controlsEnabled = -1;

private:
    std::mutex m_mutex;
};

class FakeTester : public INodeTester {
public:
    FakeTester(int tcp, int udp, std::string exitText)
        : m_tcp(tcp), m_udp(udp), m_exit(std::move(exitText)) {}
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
    int StartEngine(const std::wstring& name, int, int udpgwPort) override {
        Log("StartEngine " + WideToUtf8String(name) + " udpgw " + std::to_string(udpgwPort));
        HoldAt("StartEngine");
        return engineStarts;
    }
    void StopEngine() override {
        Log("StopEngine");
        if (onStopEngine) onStopEngine();
    }
    void RelayEnable() override { Log("RelayEnable"); }
    void RelayDisable() override { Log("RelayDisable"); }
    void RelaySetCurrentNode(CNodeInfo*) override { Log("RelaySetCurrentNode"); }
    void RelayClearBypassRoutes() override { Log("RelayClearBypassRoutes"); }
    void RenewAuthData() override { Log("RenewAuthData"); }
    std::unique_ptr<INodeTester> CreateTester(CNodeInfo* node) override {
        if (node->IsHttp()) return nullptr;
        return std::make_unique<FakeTester>(tcpPasses, udpPasses, exitText);
    }
    std::optional<OurTun> SetTapAddress(const std::wstring& name, int metric, Ipv4Address address,
                                        Ipv4Address mask, Ipv4Address gateway) override {
        Log("SetTapAddress " + WideToUtf8String(name) + " " + std::to_string(metric) + " " + address.Text() +
            " " + mask.Text() + " " + gateway.Text());
        HoldAt("SetTapAddress");
        if (realTun) return CConnectionSystem::SetTapAddress(name, metric, address, mask, gateway);
        // The world's TUN, found as the connect finds it; nothing laid on it.
        return CreateNetworkSystem()->FindOurTun(WideToUtf8String(name));
    }
    dnsconfig::Way ChooseDnsWay(const OurTun& tun) override {
        return realTun ? CConnectionSystem::ChooseDnsWay(tun) : dnsWay;
    }
    void SetDnsServers(const dnsconfig::Way& way, const std::wstring& a, const std::wstring& b) override {
        Log("SetDnsServers " + (way.kind == dnsconfig::Way::kResolvectl ? way.link : std::string("file")) +
            " " + WideToUtf8String(a) + " " + WideToUtf8String(b));
        HoldAt("SetDnsServers");
        if (realTun) CConnectionSystem::SetDnsServers(way, a, b);
    }
    GiveBackAnswer GiveBackResolverFile() override {
        Log("GiveBackResolverFile");
        return realTun ? CConnectionSystem::GiveBackResolverFile() : resolverFileBack;
    }
    TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) override {
        Log("ResetTapAddress " + laid.name);
        return realTun ? CConnectionSystem::ResetTapAddress(laid, way) : reset;
    }
    void SetInterfaceMetrics(const std::wstring& name, int metric) override {
        Log("SetInterfaceMetrics " + WideToUtf8String(name) + " " + std::to_string(metric));
        HoldAt("SetInterfaceMetrics");
    }
    void FlushDnsCache() override { Log("FlushDnsCache"); }
    void InstallTapDriver(const std::wstring& folder) override {
        Log("InstallTapDriver");
        if (realDriver) CConnectionSystem::InstallTapDriver(folder);
    }
    void RemoveTapDriver(const std::wstring&) override { Log("RemoveTapDriver"); }
    int DetectNetworkConfiguration() override {
        int n = CConnectionSystem::DetectNetworkConfiguration();
        if (afterDetect) afterDetect();
        return n;
    }
    std::wstring FindAdapterAddress(const std::wstring& guid) override {
        return adapterUp ? CConnectionSystem::FindAdapterAddress(guid) : std::wstring();
    }
    bool StartSmartDns(std::string* why) override {
        Log("StartSmartDns");
        HoldAt("StartSmartDns");
        if (!smartDnsStarts) *why = "the template folder /x/unbound: No such file or directory";
        return smartDnsStarts;
    }
    GiveBackAnswer StopSmartDns() override {
        Log("StopSmartDns");
        return smartDnsStops;
    }
    int IsHttpFrontStarted() override { return frontStarted; }
    void ChangeSystemProxy(int flag) override {
        Log("ChangeSystemProxy " + std::to_string(flag));
        HoldAt("ChangeSystemProxy");
    }
    GiveBackAnswer RemoveSystemProxy() override {
        Log("RemoveSystemProxy");
        return proxyRestored;
    }
    void FireEvent(int type) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back(type);
    }
    // Virtual time: a pause passes at once.
    uint32_t TickCount() override { return m_tick; }
    bool Pause(uint32_t ms, CCancelFlag& cancel) override {
        if (onPause) return onPause(ms, cancel);
        m_tick += ms;
        return cancel.IsSet();
    }

    void Log(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(line);
    }
    // The calls logged after the line `mark`.
    Texts CalledAfter(const std::string& mark) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto at = std::find(calls.begin(), calls.end(), mark);
        return at == calls.end() ? Texts{"(no " + mark + ")"} : Texts(at + 1, calls.end());
    }
    bool Called(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

    int engineStarts = 1, tcpPasses = 1, udpPasses = 1, frontStarted = 1;
    bool smartDnsStarts = true, adapterUp = true, realDriver = false;
    // The TUN's address and DNS servers laid and given back for real (in
    // the world's TUN and resolver file).
    bool realTun = false;
    // The way DNS is laid without a real TUN (with one: the way chosen).
    dnsconfig::Way dnsWay{dnsconfig::Way::kResolverFile, ""};
    // What the give-back's steps answer.
    TapAddressReset reset;
    GiveBackAnswer resolverFileBack = GiveBackAnswer::kGone;
    GiveBackAnswer smartDnsStops = GiveBackAnswer::kGone, proxyRestored = GiveBackAnswer::kGone;
    std::string exitText;
    std::function<void()> afterDetect;
    std::function<bool(uint32_t, CCancelFlag&)> onPause;
    std::function<void()> onStopEngine;
    // The step named holdAt runs onHold inside its call, once.
    std::string holdAt;
    std::function<void()> onHold;
    Texts calls;
    std::vector<int> events;

private:
    void HoldAt(const std::string& step) {
        if (step != holdAt || !onHold) return;
        std::function<void()> hold = std::move(onHold);
        onHold = nullptr;
        hold();
    }

    std::mutex m_mutex;
    uint32_t m_tick = 5000;
};

// The child's world: program folder, links, TUN, settings and one node.
struct World {
    TempProgramFolder folder;
    platform::TunDevice tun;
    CNodeInfo* node = nullptr;

    bool Build() {
        SetAppFolder(folder.wpath());
        CDeployment::GetInstance().Set("resolv_conf", folder.Config("resolv.conf"));
        if (!BuildLocalLink() || !BuildOurTun() || tun.Open("orvex1") != 0) return false;
        CSettings::GetInstance().network.tap_connection_name = L"ORVEX 1";
        CSettings::GetInstance().network.tap_connection_guid = L"orvex1";
        CDNSManager::GetInstance()->SetCurrentDNS(2, L"", L"");
        CProxyModeMgr::GetInstance()->SetCurrentMode(0);
        CNodeDescription d;
        d.type = kNodeShadowsocks;
        d.host = "203.0.113.10";
        d.method = "aes-256-cfb";  // an SS node needs a cipher of the table
        d.port = 8388;
        d.status = 1;
        node = CNodeMgr::GetInstance()->AddNode(0, d);
        CNodeMgr::GetInstance()->SetCurrentNode(node);
        return node != nullptr;
    }
};

// "direct", "tunnel" or "none": how our routes send a host address.
inline std::string RouteOf(const std::string& address) {
    std::string routes = OurRoutes();
    size_t at = 0;
    while ((at = routes.find(address + " ", at)) != std::string::npos) {
        if (at == 0 || routes[at - 1] == '\n') {
            std::string line = routes.substr(at, routes.find('\n', at) - at);
            if (line.find("via 192.168.50.1 ") != std::string::npos) return "direct";
            if (line.find("via 10.198.75.61 ") != std::string::npos) return "tunnel";
            return "other";
        }
        ++at;
    }
    return "none";
}

template <typename F>
inline int InWorld(F body) {
    return RunInOwnNetNamespace([&]() -> int {
        World world;
        if (!world.Build()) return 1;
        g_failures = 0;
        body(world);
        return g_failures == 0 ? 0 : 2;
    });
}

// Runs one connect on the calling thread as the worker would.
inline int RunConnect(CConnectionController& c) {
    c.SetConnectionState(CConnectionController::kConnecting);
    c.OnWorkerRun(CConnectionController::kActionConnect);
    return c.GetConnectionState();
}

inline const Texts kThroughTcp = {"Getting basic network configuration...", "Loading proxy mode...",
                                  "Resolving SS server's domain name...",
                                  "Testing TCP connection for current node..."};
inline Texts With(Texts base, const Texts& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
inline const Texts kThroughEngine =
    With(kThroughTcp, {"Testing UDP relay for current node...", "Configging TAP network interface...",
                       "Starting TAP service..."});

}  // namespace connection_controller_fixture
