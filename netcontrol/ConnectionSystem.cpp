/*
 * Implements IConnectionSystem by forwarding each call to the engine, relay, adapter, DNS, proxy
 * and event functions. The only conversions are turning some raw results into GiveBackAnswer or a
 * single value. CCancelFlag pairs an atomic flag with a mutex and condition variable, so a pause
 * on the worker ends as soon as another thread cancels. CTesterOf lets CreateTester return either
 * concrete tester kind through one INodeTester pointer.
 */
#include "netcontrol/ConnectionSystem.h"

#include <time.h>

#include "engine/tun2socks/tun2socks.h"
#include "netcontrol/AdapterDiscovery.h"
#include "netcontrol/EventMgr.h"
#include "netcontrol/HttpProxyFront.h"
#include "netcontrol/SystemCommands.h"
#include "netcontrol/TunnelAddresses.h"
#include "netcontrol/UnboundController.h"
#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/plugins/AuthData.h"
#include "relay/testers/S45ClientTesting.h"
#include "relay/testers/SSRClientTesting.h"

// The flag is stored under the mutex so that a waiter between checking its predicate and sleeping
// cannot miss the wake. The notify comes after the lock is released, so woken waiters do not block
// on it again.
void CCancelFlag::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set.store(true);
    }
    m_wake.notify_all();
}

// There is no notify here, because waiters only wait for the flag to become set.
void CCancelFlag::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set.store(false);
}

// Returns true once the flag is set, immediately if it already is, and false after ms without a
// set. The predicate makes spurious wakeups go back to waiting.
bool CCancelFlag::WaitFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_set.load(); });
}

namespace {

// Every tester is built from (nullptr, nullptr, 0), and Test and TestUrl go straight to it.
template <class T>
class CTesterOf : public INodeTester {
public:
    CTesterOf() : m_tester(nullptr, nullptr, 0) {}
    int Test(CNodeInfo* node, int udp) override { return m_tester.Test(node, udp); }
    int TestUrl(CNodeInfo* node, const std::wstring& url, std::string& text) override {
        return m_tester.TestUrl(node, url, text);
    }

private:
    T m_tester;
};

}  // namespace

int CConnectionSystem::StartEngine(const std::wstring& tapName, int socksPort, int udpgwPort) {
    // The UDP flag follows the port. With kUdpgwPort (7300) it passes 1 and 7300; with port 0 it
    // passes 0 and 0. Both the SOCKS server and udpgw are reached on loopback.
    int started = StartTun2Socks(L"", tapName.c_str(), 0, L"127.0.0.1", socksPort, udpgwPort != 0 ? 1 : 0,
                                 tunnel::kAddress.WideText().c_str(), tunnel::kGateway.WideText().c_str(),
                                 tunnel::kNetwork.WideText().c_str(), tunnel::kMask.WideText().c_str(),
                                 L"127.0.0.1", udpgwPort);
    // The engine's udpgw limit follows the MTU its device has (an
    // administrator may have lowered it); the relay frames no reply beyond
    // it. The connect sequence routes traffic into the tunnel only after
    // this, so the relay knows the limit before the first reply.
    if (started && udpgwPort != 0) ::RelaySetUdpgwMaxPacket(Tun2SocksUdpgwMaxPacket());
    return started;
}

void CConnectionSystem::StopEngine() { StopTun2Socks(); }
void CConnectionSystem::RelayEnable() { ::RelayEnable(); }
void CConnectionSystem::RelayDisable() { ::RelayDisable(); }
void CConnectionSystem::RelaySetCurrentNode(CNodeInfo* node) { ::RelaySetCurrentNode(node); }
void CConnectionSystem::RelayClearBypassRoutes() { ::RelayClearBypassRoutes(); }
void CConnectionSystem::RenewAuthData() { CAuthData::GetInstance(); }

// A null node, or any kind other than Shadowsocks, SOCKS4 or SOCKS5, yields a null tester, so
// callers must check for null.
std::unique_ptr<INodeTester> CConnectionSystem::CreateTester(CNodeInfo* node) {
    if (node == nullptr) return nullptr;
    if (node->IsShadowsocks()) return std::make_unique<CTesterOf<CSSRClientTesting>>();
    if (node->IsSocks4() || node->IsSocks5()) return std::make_unique<CTesterOf<CS45ClientTesting>>();
    return nullptr;
}

std::optional<OurTun> CConnectionSystem::SetTapAddress(const std::wstring& name, int gatewayMetric,
                                                       Ipv4Address address, Ipv4Address mask,
                                                       Ipv4Address gateway) {
    return LayTapAddress(name, gatewayMetric, address, mask, gateway);
}

dnsconfig::Way CConnectionSystem::ChooseDnsWay(const OurTun& tun) { return TapDnsWay(tun); }

void CConnectionSystem::SetDnsServers(const dnsconfig::Way& way, const std::wstring& primary,
                                      const std::wstring& secondary) {
    SetTapDns(way, primary, secondary);
}

GiveBackAnswer CConnectionSystem::GiveBackResolverFile() { return ::GiveBackResolverFile(); }

TapAddressReset CConnectionSystem::ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) {
    return ::ResetTapAddress(laid, way);
}

// The same metric goes on the link's IPv4 and IPv6 sides.
void CConnectionSystem::SetInterfaceMetrics(const std::wstring& name, int metric) {
    SetInterfaceMetricV4(name, metric);
    SetInterfaceMetricV6(name, metric);
}

void CConnectionSystem::FlushDnsCache() { ::FlushDnsCache(); }
void CConnectionSystem::InstallTapDriver(const std::wstring& folder) { ::InstallTapDriver(folder); }
void CConnectionSystem::RemoveTapDriver(const std::wstring& folder) { ::RemoveTapDriver(folder, true); }
int CConnectionSystem::DetectNetworkConfiguration() { return ::DetectNetworkConfiguration(); }

// Only the address is kept, since mask and gateway are discarded. An empty string means the lookup
// failed.
std::wstring CConnectionSystem::FindAdapterAddress(const std::wstring& guid) {
    std::wstring address, mask, gateway;
    if (!FindAdapterAddresses(guid, &address, &mask, &gateway)) return std::wstring();
    return address;
}

// *why is written only on failure, with the controller's own reason.
bool CConnectionSystem::StartSmartDns(std::string* why) {
    CUnboundController* unbound = CUnboundController::GetInstance();
    if (unbound->Start()) return true;
    *why = unbound->Failure();
    return false;
}
GiveBackAnswer CConnectionSystem::StopSmartDns() {
    CUnboundController* unbound = CUnboundController::GetInstance();
    // The written configs are removed whatever the stop answered, but the answer returned is the
    // stop's alone.
    GiveBackAnswer stopped = unbound->Stop();
    unbound->RemoveWrittenConfigs();
    return stopped;
}

int CConnectionSystem::IsHttpFrontStarted() { return is_privoxy_started(); }
void CConnectionSystem::ChangeSystemProxy(int skipDomestic) { ::ChangeSystemProxy(skipDomestic); }
GiveBackAnswer CConnectionSystem::RemoveSystemProxy() {
    // A nonzero result counts as gone; zero means the proxy setting stays.
    return ::RemoveSystemProxy() != 0 ? GiveBackAnswer::kGone : GiveBackAnswer::kStays;
}
void CConnectionSystem::FireEvent(int eventType) { CEventMgr::GetInstance()->FireEvent(eventType); }

uint32_t CConnectionSystem::TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, tv_sec 5000 and tv_nsec 250000000 give 5000250 ms. The cast wraps every 2^32
    // ms, about 49.7 days, so only unsigned differences of ticks are meaningful.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// True means the wait was cut short by a cancel; false means the full ms elapsed.
bool CConnectionSystem::Pause(uint32_t ms, CCancelFlag& cancel) { return cancel.WaitFor(ms); }
