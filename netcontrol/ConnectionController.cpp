/*
 * Drives one connection's life from the window's commands to the machine and back. Each command
 * queues an action on a chain of worker threads, each joining the one before it. A connect lays
 * its changes one step at a time through Lay, under the disconnect lock and only while not
 * cancelled: relay, smart DNS, TUN address and resolver, engine, metrics, routes with the IPv6
 * refusal, or the system proxy. Each change is marked in m_laid and in process-wide counts.
 * GiveBack walks kGiveBackList in order and clears a mark only when that step answers that it is
 * gone. A registry of live controllers lets GiveBackAtEnd undo every connection at the program's
 * end, while UnfinishedAtEnd and LeftAtEnd name a stuck step and what stays.
 */
#include "netcontrol/ConnectionController.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <set>

#include "catalogue/CountryTable.h"
#include "catalogue/Geolocation.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/node/LocalHosts.h"
#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/EventMgr.h"
#include "netcontrol/HttpProxyFront.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/TunnelAddresses.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/network/Ipv6RoutedOut.h"
#include "platform/process/EndGuard.h"
#include "platform/process/HungHelpers.h"
#include "platform/process/LiveChildren.h"
#include "platform/text/TerminalText.h"
#include "relay/RelayControl.h"

namespace {

// The /32 mask used for every single-address route this file adds, removes or looks up.
constexpr Ipv4Address kHostMask = Ipv4Address::MaskOfPrefix(32);

NetworkSettings& Net() { return CSettings::GetInstance().network; }

// Why IPv6 is not refused, for the log.
const char* Ipv6OpenReason(Ipv6Refusal refusal) {
    // Only kNotReady and kOutranked get their own text. The caller reaches this only for refusals
    // other than kRefused, kRefusedInFilter, kRefusedElsewhere and kPartly, so kNotTaken is the
    // one case that lands on the generic kernel text below.
    switch (refusal) {
        case Ipv6Refusal::kNotReady:
            return "the route manager is not ready";
        case Ipv6Refusal::kOutranked:
            return "another route or rule comes before the unreachable routes";
        case Ipv6Refusal::kNotTaken:
        case Ipv6Refusal::kRefusedInFilter:
        case Ipv6Refusal::kRefused:
        case Ipv6Refusal::kRefusedElsewhere:
        case Ipv6Refusal::kPartly:
            break;
    }
    return "the kernel did not take the unreachable routes";
}

// Every live controller, for GiveBackAtEnd. A controller leaves before it
// is torn down, so it waits there for a give-back that runs on it. Never
// freed: the end guard's give-back may still come after a normal end that
// finished first, into the exit's destructors.
std::mutex g_liveMutex;
// The set lives on the heap and is never deleted, so a give-back that runs during static
// destruction still finds it. Every read and write of it holds g_liveMutex.
std::set<CConnectionController*>& Live() {
    static auto* live = new std::set<CConnectionController*>;
    return *live;
}

// What the connections of this process have laid on the machine and not
// taken back, one count per kind across every controller. Atomics: the end
// reads them while a give-back may hold every lock.
const char* const kLaidNames[] = {"the TUN's address", "the resolver file", "routes",
                                  "the IPv6 refusal",  "the system proxy",  "smart DNS"};
// Bit k of a kinds mask is named by kLaidNames[k]; with six names, MarkLaid, MarkGivenBack and
// LaidNames look only at bits 0 to 5.
constexpr size_t kLaidKinds = sizeof kLaidNames / sizeof kLaidNames[0];
// For each kind, how many controllers hold it marked right now. Each controller adds at most one
// per kind: if two controllers have laid routes the count is 2, and after one gives them back it
// is 1, so LeftAtEnd still names "routes".
std::atomic<int> g_laidCount[kLaidKinds];

// The machine step that runs now under a disconnect lock, named for the
// end's line when it does not finish; null when none.
std::atomic<const char*> g_stepInFlight{nullptr};

// Publishes a step's name for the length of a scope. There is a single slot, so the destructor
// sets it to null rather than restoring any name stored before.
class InFlight {
public:
    explicit InFlight(const char* step) { g_stepInFlight.store(step); }
    ~InFlight() { g_stepInFlight.store(nullptr); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// These are the names UnfinishedAtEnd reports for a step that does not return. The connect lays
// routes and the IPv6 refusal as one step, while the give-back undoes them as two.
constexpr char kStepRelay[] = "the relay";
constexpr char kStepSmartDns[] = "smart DNS";
constexpr char kStepAddress[] = "the TUN's address and the resolver file";
constexpr char kStepEngine[] = "the engine";
constexpr char kStepMetrics[] = "the TUN's metrics";
constexpr char kStepRoutesAndIpv6[] = "routes and the IPv6 refusal";
constexpr char kStepRoutes[] = "routes";
constexpr char kStepIpv6[] = "the IPv6 refusal";
constexpr char kStepProxy[] = "the system proxy";
constexpr char kStepDnsCache[] = "the DNS cache";

}  // namespace

// Registers in the live set before any worker can exist, so GiveBackAtEnd reaches every controller
// that could lay something. A null system falls back to the member m_realSystem.
CConnectionController::CConnectionController(IConnectionView* view, IConnectionSystem* system)
    : m_view(view), m_system(system != nullptr ? system : &m_realSystem) {
    std::lock_guard<std::mutex> hold(g_liveMutex);
    Live().insert(this);
}

CConnectionController::~CConnectionController() {
    {
        // Leaves the set under its lock first. A GiveBackAtEnd already working on this controller
        // finishes before the erase returns, and none can start on it afterwards.
        std::lock_guard<std::mutex> hold(g_liveMutex);
        Live().erase(this);
    }
    // m_stopping is stored before the cancel is set, so a worker still queued skips its Reset and
    // runs already cancelled. Joining the newest worker joins the whole chain, because each worker
    // joins its predecessor first.
    m_stopping.store(true);
    m_cancel.Set();
    JoinWorker();
    // The relay's udpgw threads may still ask for bypass routes; they must
    // not reach a route manager that is gone.
    if (m_routeMgrRegistered) RelaySetRouteManager(nullptr);
}

void CConnectionController::SetConnectionState(State state) {
    // The connect time, in seconds since the epoch, is taken only on entering kConnected.
    m_connectionState.store(state);
    if (state == kConnected) m_connectTime.store(int64_t(time(nullptr)));
}

void CConnectionController::SetStatusTextRaw(const std::string& utf8) {
    // m_view may be null; every view call in this file checks it first, and then status text
    // simply goes nowhere.
    if (m_view != nullptr) m_view->SetStatusText(Utf8ToWideString(utf8));
}

// The message id is translated first, then the UTF-8 result is widened for the view.
void CConnectionController::SetStatusTextUtf8(const char* msgid) { SetStatusTextRaw(Translate(msgid)); }

// Called from worker threads as well as the caller's thread.
void CConnectionController::ShowBox(const char* msgid) { ShowMessageBox(Translate(msgid), platform::MB_OK); }

void CConnectionController::ShowBoxAndStatus(const char* boxMsgid, const char* statusMsgid) {
    // The box comes first, so the status line changes only after the box returns.
    ShowBox(boxMsgid);
    SetStatusTextUtf8(statusMsgid);
}

// ---- local services and the window's commands --------------------------------

bool CConnectionController::StartLocalServices(bool installDriver) {
    // started becomes false only when the relay is not listening and RelayStart returns 0. A
    // failed HTTP front shows its own box but leaves started true.
    bool started = true;
    // A relay that is already listening is reused as it is: its port is read and the HTTP front is
    // not started again.
    if (RelayIsListening()) {
        m_relayPort = RelayGetLocalPort();
    } else if (RelayStart("", "", 0) == 0) {
        ShowBox("Local service of SSR started failed, restart this program and retry it.");
        started = false;
    } else {
        m_relayPort = RelayGetLocalPort();
        if (start_privoxy(5, "127.0.0.1", m_relayPort, 0, 0, "127.0.0.1", 0, "unset") != 0)
            ShowBox("HTTP started failed, restart this program and retry it.");
    }
    if (!started) ShowBoxAndStatus("Start local service failed.");
    // The route manager is registered even when the start failed; setting m_routeMgrRegistered is
    // what makes the destructor unregister it.
    RelaySetRouteManager(&m_routeMgr);
    m_routeMgrRegistered = true;
    if (m_view != nullptr) m_view->HideUdpOffNotice();
    CAdditionalRouteMgr::GetInstance()->Load();
    CEventMgr::GetInstance()->Load(GetAppFolder().c_str());
    const NetworkSettings& s = Net();
    // Queues a reinstall only when a driver install was asked for and no adapter is recorded or
    // detected. It runs after any worker queued before it.
    if (installDriver &&
        (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() <= 0))
        StartWorker(kActionReinstallDriver);
    return started;
}

bool CConnectionController::Connect() {
    // Checks run in order: state, adapter, node, mode. Each failure tells the user and returns
    // false without starting a worker.
    if (GetConnectionState() != kDisconnected) return false;
    const NetworkSettings& s = Net();
    if (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() < 1) {
        ShowBoxAndStatus("TUN virtual network card is not installed.");
        return false;
    }
    if (CNodeMgr::GetInstance()->GetCurrentNode() == nullptr) {
        ShowBoxAndStatus("Please add and select a proxy first.");
        return false;
    }
    if (CProxyModeMgr::GetInstance()->GetCurrentMode() == nullptr) {
        ShowBoxAndStatus("Please select a proxy mode.");
        return false;
    }
    SetStatusTextUtf8("Please wait while connecting...");
    if (m_view != nullptr) m_view->EnableControls(false);
    // The state is set before the worker starts, so a second Connect on this thread is refused at
    // once and a Disconnect sees kConnecting and cancels.
    SetConnectionState(kConnecting);
    StartWorker(kActionConnect);
    return true;
}

bool CConnectionController::Disconnect() {
    int state = GetConnectionState();
    // Both kConnecting and kConnected can be disconnected; a repeated Disconnect is refused while
    // the first is still running.
    if (state == kDisconnected || state == kDisconnecting) return false;
    // A running connect stops at its next step and its own epilogue undoes
    // what it did; the disconnect's worker waits for it, the caller does not.
    if (state == kConnecting) m_cancel.Set();
    if (m_view != nullptr) m_view->EnableControls(false);
    StartWorker(kActionDisconnect);
    return true;
}

bool CConnectionController::ReinstallDriver() {
    int state = GetConnectionState();
    // Refused only while a connect or disconnect is in progress; it is allowed while connected.
    if (state == kConnecting || state == kDisconnecting) return false;
    StartWorker(kActionReinstallDriver);
    return true;
}

// Joining the newest worker waits for every queued action, because each one joins the one before
// it.
void CConnectionController::Wait() { JoinWorker(); }

void CConnectionController::StartWorker(int action) {
    // The lock keeps this swap of m_worker from racing JoinWorker. The old thread object moves
    // into the lambda, so each worker owns its predecessor and actions run in the order they were
    // started.
    std::lock_guard<std::mutex> lock(m_workerMutex);
    if (m_view != nullptr) m_view->ShowConnectingPicture();
    // The new worker joins the one before it, so the caller never waits (a
    // worker may sit in a message box that the caller's thread must show).
    m_workersRunning.fetch_add(1);
    m_worker = std::thread([this, action, previous = std::move(m_worker)]() mutable {
        if (previous.joinable()) previous.join();
        // Each action starts with a fresh cancel. For example, after Connect then Disconnect, the
        // Disconnect sets the cancel and the connect stops at its next step. The disconnect worker
        // then joins it, resets the cancel and runs uncancelled. Once stopping, the cancel stays
        // set.
        if (!m_stopping.load()) m_cancel.Reset();
        OnWorkerRun(action);
        m_workersRunning.fetch_sub(1);
    });
}

void CConnectionController::JoinWorker() {
    // The join happens under m_workerMutex, so a StartWorker on another thread waits until the
    // whole chain has ended.
    std::lock_guard<std::mutex> lock(m_workerMutex);
    if (m_worker.joinable()) m_worker.join();
}

void CConnectionController::OnWorkerRun(int action) {
    // The second event of a pair fires only when DoConnect or DoDisconnect returns nonzero.
    switch (action) {
        case kActionConnect:
            m_system->FireEvent(0);
            if (DoConnect()) m_system->FireEvent(1);
            break;
        case kActionDisconnect:
            m_system->FireEvent(2);
            if (DoDisconnect()) m_system->FireEvent(3);
            break;
        case kActionReinstallDriver:
            UninstallOldDrivers();
            InstallDriver();
            break;
        default:
            break;
    }
    // The state picture is refreshed after every action, the driver reinstall included.
    if (m_view != nullptr) m_view->ShowStatePicture(IsConnected());
}

// ---- connect -------------------------------------------------------------------

int CConnectionController::DoConnect() {
    // A helper that does not answer costs this connect its time once. The
    // round ends with the connect's steps: no give-back, this connect's
    // undo included, ever skips a helper for an earlier time-out.
    platform::HelperRound helpers;
    // UDP counts as on until ConnectTapMode tests it. The IPv6 results are cleared so an earlier
    // connect's warnings are not shown again.
    m_udpEnabled.store(1);
    m_ipv6Open = false;
    m_ipv6OpenTo.clear();
    int r = 0;
    // The mode is read again because it may have changed between Connect and this worker.
    CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (mode == nullptr) {
        ShowBoxAndStatus("Proxy mode error");
    } else if (Lay(kStepRelay, [&] {
                   m_system->RelayEnable();
                   m_connectedHttpMode.store(mode->IsHttpMode());
               })) {
        // Both connect paths return 1 only after MarkConnected has set kConnected, and 0
        // otherwise.
        r = mode->IsHttpMode() ? ConnectHttpMode() : ConnectTapMode();
    }
    if (r != 0) {
        SetStatusTextUtf8("Connected!");
        // Each status call replaces the last, so an IPv6 warning, when there is one, is what stays
        // on the line.
        if (m_ipv6Open) SetStatusTextUtf8("IPv6 is not refused: IPv6 traffic leaves outside the tunnel.");
        if (!m_ipv6OpenTo.empty()) {
            // The message is translated, the networks are not.
            char text[400];
            // The networks go into a 400-byte buffer; snprintf cuts off a list longer than that.
            std::snprintf(
                text, sizeof text,
                Translate("IPv6 is not refused to %s: IPv6 traffic there leaves outside the tunnel."),
                m_ipv6OpenTo.c_str());
            SetStatusTextRaw(text);
        }
        if (m_view != nullptr) {
            m_view->ShowStatePicture(true);
            m_view->UpdateConnectButton();
            m_view->EnableConnectButton(true);
            m_view->EnableAccountButton(true);
            m_view->UpdateStatusLine();
            m_view->OnConnectedHide();
        }
        return r;
    }
    // The helper round ends before the undo, so time-outs met during the connect do not make the
    // give-back skip any helper.
    helpers.End();
    // The disconnect's own give-back: a give-back that ran meanwhile has
    // undone all of it already.
    std::string stays;
    // The state is still kConnecting here, so GiveBack runs. It returns false only if another
    // give-back already finished, and then nothing is named.
    if (GiveBack(&stays)) SayNotGivenBack(stays);
    if (m_view != nullptr) {
        m_view->UpdateConnectButton();
        m_view->EnableControls(true);
        m_view->ShowStatePicture(false);
    }
    return 0;
}

// The step runs wholly under the disconnect lock. A give-back that follows sees its marks; one
// that comes first sets the cancel, so the step then never runs. A step is never half-visible to
// an undo.
bool CConnectionController::Lay(const char* what, const std::function<void()>& step) {
    std::lock_guard<std::mutex> hold(m_disconnectMutex);
    if (Cancelled()) return false;
    InFlight inFlight(what);
    step();
    return true;
}

bool CConnectionController::MarkConnected() {
    // Called from inside a Lay step, with the disconnect lock held, after the DNS cache is
    // flushed.
    m_system->FlushDnsCache();
    // A signal during the last step cancels the connect before it counts as
    // made: the connect's undo gives back what the step laid.
    if (Cancelled()) return false;
    // A connected smart DNS runs on past the disconnect (it answers on
    // 127.0.0.1 only, and the resolver file no longer names it then): only
    // a connect that does not get here takes it back.
    MarkGivenBack(kLaidSmartDns);
    // kConnected is set only here, and on both paths this is the last thing inside the last laid
    // step.
    SetConnectionState(kConnected);
    return true;
}

// A kind is counted only the first time this controller marks it. For example, with m_laid holding
// routes, MarkLaid(routes | IPv6) adds 1 to the IPv6 count only.
void CConnectionController::MarkLaid(unsigned kinds) {
    for (size_t k = 0; k < kLaidKinds; ++k)
        if ((kinds & (1u << k)) && !(m_laid & (1u << k))) g_laidCount[k].fetch_add(1);
    m_laid |= kinds;
}

void CConnectionController::MarkGivenBack(unsigned kinds) {
    // The mirror of MarkLaid: a kind's count drops only if this controller had it marked, so
    // giving back twice never goes below zero.
    for (size_t k = 0; k < kLaidKinds; ++k)
        if ((kinds & (1u << k)) && (m_laid & (1u << k))) g_laidCount[k].fetch_sub(1);
    m_laid &= ~kinds;
}

void CConnectionController::MarkByAnswer(unsigned kinds, GiveBackAnswer answer) {
    // A kind is unmarked only when the step's answer says it is gone; otherwise it stays in m_laid
    // and is named in stays and by LeftAtEnd.
    if (IsGone(answer)) MarkGivenBack(kinds);
}

// Names are joined with ", " in bit order, for example "routes, the system proxy" when those two
// bits are set.
std::string CConnectionController::LaidNames(unsigned kinds) {
    std::string names;
    for (size_t k = 0; k < kLaidKinds; ++k) {
        if (!(kinds & (1u << k))) continue;
        if (!names.empty()) names += ", ";
        names += kLaidNames[k];
    }
    return names;
}

std::string CConnectionController::UnfinishedAtEnd() {
    // Empty when no step is in flight and no helper is live. A live helper with no step named gets
    // the generic name, with the helpers in parentheses.
    const char* step = g_stepInFlight.load();
    std::string helpers = platform::LiveHelpers();
    if (step == nullptr && helpers.empty()) return std::string();
    std::string named = step != nullptr ? step : "a step of the connection";
    return helpers.empty() ? named : named + " (" + helpers + ")";
}

std::string CConnectionController::LeftAtEnd() {
    // Built from the process-wide counts, so it covers every controller, not just this one's mask.
    unsigned kinds = 0;
    for (size_t k = 0; k < kLaidKinds; ++k)
        if (g_laidCount[k].load() > 0) kinds |= 1u << k;
    return LaidNames(kinds);
}

bool CConnectionController::CheckModeAndNode(CProxyModeItem** mode, CNodeInfo** node) {
    *mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (*mode == nullptr) {
        ShowBoxAndStatus("Proxy mode error");
        return false;
    }
    *node = CNodeMgr::GetInstance()->GetCurrentNode();
    if (*node == nullptr) {
        ShowBoxAndStatus("You have not purchased any packages yet, can not start proxy engine.");
        return false;
    }
    if ((*node)->IsUnderMaintenance()) {
        ShowBoxAndStatus(
            "The server node you selected is now undergoing maintenance, please select another server node.",
            "The server node you selected is now undergoing maintenance.");
        return false;
    }
    return true;
}

// HTTP mode lays no TUN, routes or DNS: after a TCP test, the system proxy is the only laid step.
int CConnectionController::ConnectHttpMode() {
    CProxyModeItem* mode = nullptr;
    CNodeInfo* node = nullptr;
    if (!CheckModeAndNode(&mode, &node)) return 0;
    if (m_system->IsHttpFrontStarted() == 0) {
        ShowBoxAndStatus("HTTP is not started.");
        return 0;
    }
    std::unique_ptr<INodeTester> tester = m_system->CreateTester(node);
    m_system->RelaySetCurrentNode(node);
    SetStatusTextUtf8("Testing TCP connection for current node...");
    // A cancel, a missing tester or a failed test all end here with the same status line.
    if (Cancelled() || tester == nullptr || !tester->Test(node, 0)) {
        SetStatusTextUtf8("TCP connection test has failed, please switch a new node and try agian.");
        return 0;
    }
    bool connected = false;
    // Marking before the change lets a proxy that is half set still be given back. MarkConnected
    // runs in the same step, so a cancel that comes during it leaves the proxy for DoConnect's
    // undo.
    bool laid = Lay(kStepProxy, [&] {
        MarkLaid(kLaidProxy);
        // ChangeSystemProxy gets 1 only for the kWebSkipChinese mode, and 0 for every other mode.
        m_system->ChangeSystemProxy(mode->type == CProxyModeItem::kWebSkipChinese ? 1 : 0);
        connected = MarkConnected();
    });
    // 1 only when the step ran and was not cancelled at MarkConnected.
    return laid && connected ? 1 : 0;
}

bool CConnectionController::TestExitAddress(INodeTester* tester, CNodeInfo* node, std::string* exit) {
    // The three deployment URLs are tried in order, and the first that answers wins; the loop
    // stops early on a cancel or a missing tester.
    static const char* const kKeys[] = {"exit_ip_url_1", "exit_ip_url_2", "exit_ip_url_3"};
    exit->clear();
    for (const char* key : kKeys) {
        if (tester == nullptr || Cancelled()) break;
        std::string text;
        if (tester->TestUrl(node, Utf8ToWideString(CDeployment::GetInstance().Get(key)), text)) {
            *exit = text;
            break;
        }
    }
    // The answer becomes a route: only one dotted address counts.
    TrimString(*exit, " \t\r\n");
    if (!Ipv4Address::Parse(*exit)) exit->clear();
    return !exit->empty();
}

// Every check up to the address step can end the connect before anything is laid. From there on,
// each failure or cancel returns 0, and DoConnect's give-back undoes whatever was marked.
int CConnectionController::ConnectTapMode() {
    NetworkSettings& s = Net();
    CDNSManager* dns = CDNSManager::GetInstance();
    // The current preset is made valid before its pointer is read.
    dns->EnsureValidCurrentDNS();
    const DnsPresetRecord* d = dns->GetCurrentDNS();
    CProxyModeItem* mode = nullptr;
    CNodeInfo* node = nullptr;
    if (!CheckModeAndNode(&mode, &node)) return 0;
    {
        // Only spaces are trimmed, under the node's settings lock.
        auto lock = node->LockSettings();
        TrimString(node->host, " ");
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Getting basic network configuration...");
    // This refreshes the default-route information that InitRouteManager reads from the settings.
    m_system->DetectNetworkConfiguration();
    if (CSettings::GetInstance().IsDefaultRouteMissing()) {
        ShowBoxAndStatus(
            "Basic routing information is missing! \n\nMaybe your computer does not  have any "
            "network connection.\nPlease restart this program and try again.",
            "Basic routing information is missing");
        return 0;
    }
    if (d != nullptr && d->IsSmartDns()) {
        SetStatusTextUtf8("Starting smart DNS service...");
        std::string why;
        bool started = false;
        if (!Lay(kStepSmartDns, [&] {
                // Marked first: what it wrote before a failure is taken back
                // as well.
                MarkLaid(kLaidSmartDns);
                started = m_system->StartSmartDns(&why);
            }))
            return 0;
        // The smart DNS mark stays set after a failure, so the give-back still stops whatever it
        // started. The fallback preset applies only to this attempt.
        if (!started) {
            // The reason is a slot of the translated text, not glued on.
            SetStatusTextRaw(
                why.empty()
                    ? std::string(Translate("Failed to start smart DNS service..."))
                    : FormatString(Translate("Failed to start smart DNS service... (%s)"), why.c_str()));
            // For this attempt only: the DNS file still names smart DNS.
            if (const DnsPresetRecord* next = CDNSManager::GetPresetAfter(1)) {
                dns->SetCurrentDNS(next->id, L"", L"");
                std::string servers = WideToUtf8String(next->primary);
                if (!next->secondary.empty()) servers += ", " + WideToUtf8String(next->secondary);
                SetStatusTextRaw(FormatString(Translate("Using %s (%s) instead for this connect."),
                                              WideToUtf8String(next->englishName).c_str(), servers.c_str()));
            }
            d = dns->GetCurrentDNS();
        }
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Loading proxy mode...");
    mode->LoadRules();

    SetStatusTextUtf8("Resolving SS server's domain name...");
    // An address cached on the node, for example by ResolveNodeInfo, is reused; a lookup is made
    // only when none is cached.
    if (node->GetResolvedAddress().empty()) {
        std::string address = ResolveHostToIPv4(node->GetSettings().host);
        if (!address.empty()) node->SetResolvedAddress(address);
    }
    std::string resolved = node->GetResolvedAddress();
    if (resolved.empty()) {
        ShowBoxAndStatus("Can not resolve SS server's domain name");
        return 0;
    }
    std::wstring nodeAddress = Utf8ToWideString(resolved);
    std::unique_ptr<INodeTester> tester = m_system->CreateTester(node);

    std::string exit;
    // When the node's address is loopback, the host route to it is skipped by AddHostRoute. The
    // exit address found through it gets a host route instead.
    if (IsLocalHostW(nodeAddress.c_str())) {
        SetStatusTextUtf8("Retrieving the actual proxy IP address...");
        if (!TestExitAddress(tester.get(), node, &exit)) {
            SetStatusTextUtf8("Retrieving the actual proxy IP address...Failed!");
        } else {
            char text[100];
            // Into a 100-byte buffer, so a longer result is cut off.
            std::snprintf(text, sizeof text, Translate("Your actual proxy IP is: %s"), exit.c_str());
            SetStatusTextRaw(text);
        }
    }
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Testing TCP connection for current node...");
    if (tester == nullptr || !tester->Test(node, 0)) {
        SetStatusTextUtf8("TCP connection test has failed, please switch a new node and try agian.");
        return 0;
    }
    if (Cancelled()) return 0;

    // udp is 0 when UDP is turned off in the settings, when the node is SOCKS 4 or HTTP, or when
    // the UDP test fails. It decides the engine's UDP gateway port and the DNS routes.
    int udp = 0;
    if (s.bDontProxyUDP != 0) {
        SetStatusTextUtf8("You are disabled UDP in the configuration.");
    } else if (node->IsSocks4() || node->IsHttp()) {
        SetStatusTextUtf8("UDP relay is disabled because you are using SOCKS 4 or HTTP proxy.");
    } else {
        SetStatusTextUtf8("Testing UDP relay for current node...");
        udp = tester->Test(node, 1) ? 1 : 0;
        if (udp == 0) SetStatusTextUtf8("UDP relay test has failed, UDP relay will be disabled.");
    }
    m_udpEnabled.store(udp);
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Configging TAP network interface...");
    // A metric of 1 when routing everything and 1000 otherwise; it is applied at the metrics step.
    int metric = mode->routeAll ? 1 : 1000;
    const std::wstring name = s.tap_connection_name;
    const std::wstring guid = s.tap_connection_guid;
    // With an empty name or guid the address step is skipped. An empty name also skips the engine
    // step, so engine stays 0 and the connect ends at "Launch TUN service failed".
    if (!name.empty() && !guid.empty() && !Lay(kStepAddress, [&] {
            MarkLaid(kLaidAddress);
            m_system->SetTapAddress(name, 5000, tunnel::kAddress, tunnel::kMask, tunnel::kGateway);
            ApplyDnsToTapAdapter();
        }))
        return 0;
    if (Cancelled()) return 0;

    SetStatusTextUtf8("Starting TAP service...");
    m_system->RelaySetCurrentNode(node);
    int engine = 0;
    // Without a name the engine has no device of ours to open.
    if (!name.empty() &&
        !Lay(kStepEngine, [&] { engine = m_system->StartEngine(name, m_relayPort, udp ? kUdpgwPort : 0); }))
        return 0;
    if (engine == 0) {
        ShowBoxAndStatus("Launch TUN service failed.");
        return 0;
    }

    SetStatusTextUtf8("Verifying connection's status...");
    // Polls once a second, for up to 10000 ticks, until the adapter with the saved guid shows the
    // tunnel address; Pause returns true on a cancel. The unsigned subtraction survives a wrap: a
    // start of 4294967000 and a now of 9000 give 9296, still under the limit.
    uint32_t start = m_system->TickCount();
    for (;;) {
        if (m_system->Pause(1000, m_cancel)) return 0;
        if (Ipv4Address::Parse(m_system->FindAdapterAddress(guid)) == tunnel::kAddress) break;
        if (uint32_t(m_system->TickCount() - start) >= 10000) {
            ShowBoxAndStatus("TUN virtual network interface status is abnormal, please try agian.");
            return 0;
        }
    }
    // The adapter is recorded as configured and saved only after it showed the tunnel address.
    s.tap_adapter_configed = 1;
    CSettings::GetInstance().Save();

    SetStatusTextUtf8("Configging network...");
    if (!Lay(kStepMetrics, [&] { m_system->SetInterfaceMetrics(name, metric); })) return 0;
    bool initialised = false, connected = false;
    std::string filterFailure;
    std::vector<std::string> routedOut;
    Ipv6Refusal refusal = Ipv6Refusal::kRefused;
    // If init fails, the lambda returns before marking anything, yet Lay still returns true, so
    // initialised is checked afterwards.
    if (!Lay(kStepRoutesAndIpv6, [&] {
            initialised = InitRouteManager();
            if (!initialised) return;
            // Marked before any route is added, so routes added only partway are still given back.
            MarkLaid(kLaidRoutes | kLaidIpv6);
            // The tunnel carries IPv4 only: without this, IPv6 traffic meant
            // for it would leave in the clear. Like any route add, a failure
            // does not stop the connect (routes come after the last failure
            // point), but it is told.
            refusal = m_routeMgr.RefuseIpv6(&filterFailure, &routedOut);
            AddHostRoute(nodeAddress);
            if (!exit.empty()) AddProxyIpHostRoute(exit);
            if (mode->routeAll) {
                // The two halves outrank the default route without replacing it.
                const Ipv4Address half = Ipv4Address::MaskOfPrefix(1);
                // Each half has prefix 1, which is longer than the default route's prefix 0, so
                // the halves win for every IPv4 address while the default route stays in place.
                m_routeMgr.AddRoute(Ipv4Address::FromOctets(0, 0, 0, 0), true, half, 1);
                m_routeMgr.AddRoute(Ipv4Address::FromOctets(128, 0, 0, 0), true, half, 1);
            }
            // No rule routes in global-wide mode. The second argument is 1 only when mode->bypass
            // is 0.
            if (!mode->IsGlobalWideMode()) m_routeMgr.AddRuleRoutes(mode->rules, mode->bypass == 0 ? 1 : 0);
            AddDnsHostRoutes(udp);
            AddUserRoutes();
            // kConnected comes only after every route is in place, inside the same locked step.
            connected = MarkConnected();
        }))
        return 0;
    if (!initialised) {
        ShowBoxAndStatus("The route manager is failed to initialize.");
        return 0;
    }
    // A cancel at MarkConnected ends here, and DoConnect's give-back takes the routes back.
    if (!connected) return 0;
    // Only logged: when the filter fails, IPv6 is still refused by the routes.
    if (!filterFailure.empty())
        platform::PrintTerminalLine(stderr, "IPv6 is refused by routes only: %s", filterFailure.c_str());
    if (refusal == Ipv6Refusal::kRefusedElsewhere) {
        // A machine hardened against IPv6: nothing leaves, but not by ours.
        platform::PrintTerminalLine(
            stderr,
            "IPv6 is refused by another route or rule (prohibit or blackhole) before the unreachable "
            "routes");
    } else if (refusal == Ipv6Refusal::kPartly) {
        m_ipv6OpenTo = platform::Ipv6NetworksText(routedOut);
        platform::PrintTerminalLine(stderr, "%s", platform::Ipv6RoutedOutLine(routedOut).c_str());
    } else if (refusal != Ipv6Refusal::kRefused && refusal != Ipv6Refusal::kRefusedInFilter) {
        m_ipv6Open = true;
        platform::PrintTerminalLine(stderr, "IPv6 is not refused: %s; IPv6 traffic leaves outside the tunnel",
                                    Ipv6OpenReason(refusal));
    }
    // The UDP-off notice is shown only in TUN mode; DisconnectSequence hides it again for connects
    // that were not HTTP mode.
    if (udp == 0 && m_view != nullptr) m_view->ShowUdpOffNotice();
    return 1;
}

// ---- routes and DNS of a connection ---------------------------------------------

void CConnectionController::ApplyDnsToTapAdapter() {
    const DnsPresetRecord* d = CDNSManager::GetInstance()->GetCurrentDNS();
    // With no current preset, the resolver is neither marked nor changed.
    if (d == nullptr) return;
    MarkLaid(kLaidResolver);
    m_system->SetDnsServers(Net().tap_connection_name, d->primary, d->secondary);
}

bool CConnectionController::InitRouteManager() {
    const NetworkSettings& s = Net();
    // Uses the shortest route recorded in the settings (next hop, interface index, direct hop),
    // the tunnel gateway and the TAP's index. It needs DetectNetworkConfiguration to have run.
    return m_routeMgr.Init(Ipv4Address::Parse(s.local_connection_shortest_r_nexthop),
                           uint32_t(s.local_connection_shortest_r_ifindex),
                           s.local_connection_shortest_r_directhop, tunnel::kGateway,
                           uint32_t(s.tap_connection_index), 0);
}

bool CConnectionController::HasHostRoute(const std::wstring& address) {
    std::optional<Ipv4Address> a = Ipv4Address::Parse(address);
    // An address that does not parse counts as having no route.
    return a && m_routeMgr.HasRoute(*a, kHostMask);
}

void CConnectionController::AddHostRoute(const std::wstring& address) {
    // Ignores an empty address, one that does not parse, and a route manager that is not
    // initialised.
    if (address.empty() || !m_routeMgr.IsInitialised()) return;
    if (std::optional<Ipv4Address> a = Ipv4Address::Parse(address)) AddHostRoute(*a);
}

void CConnectionController::AddHostRoute(Ipv4Address address) {
    // Loopback addresses and addresses that already have a /32 route are skipped, so each address
    // gets at most one route, added with false, outside the tunnel.
    if (IsLocalHost(address.Text().c_str()) || m_routeMgr.HasRoute(address, kHostMask)) return;
    m_routeMgr.AddRoute(address, false, kHostMask, 1);
}

void CConnectionController::AddProxyIpHostRoute(const std::string& address) {
    std::wstring wide = Utf8ToWideString(address);
    if (!wide.empty()) AddHostRoute(wide);
}

void CConnectionController::AddDnsPresetRoutes(const DnsPresetRecord* preset, bool throughTunnel) {
    // The primary and secondary servers each count only if they parse; an empty secondary is
    // skipped.
    if (preset == nullptr) return;
    std::vector<Ipv4Address> servers;
    for (const std::wstring* server : {&preset->primary, &preset->secondary})
        if (std::optional<Ipv4Address> a = Ipv4Address::Parse(*server)) servers.push_back(*a);
    // Removing first replaces an earlier route to the server, the relay's
    // bypass routes among them. One whose delete the kernel refused stays,
    // remembered for the give-back, and is not doubled by a second route
    // the record could not hold.
    std::vector<Ipv4Address> replaceable;
    // Only servers whose removal answered gone are added again, so a route the kernel would not
    // delete is not doubled.
    for (Ipv4Address server : servers)
        if (IsGone(m_routeMgr.RemoveRoute(server, kHostMask))) replaceable.push_back(server);
    for (Ipv4Address server : replaceable)
        if (m_routeMgr.IsInitialised()) m_routeMgr.AddRoute(server, throughTunnel, kHostMask, 1);
}

void CConnectionController::AddDnsHostRoutes(int udpEnabled) {
    // UDP off, or kind 2, sends every DNS server outside the tunnel. Kind 0 follows each preset's
    // proxify setting, kind 1 sends them through it, and any other kind adds no routes. For
    // example, with UDP on, kind 0, smart DNS, the default proxified and the native not, the
    // default servers go through the tunnel and the native ones go direct.
    CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (mode == nullptr) return;
    int kind = mode->GetDnsRouteKind();
    CDNSManager* dns = CDNSManager::GetInstance();
    const DnsPresetRecord* current = dns->GetCurrentDNS();
    bool smart = current != nullptr && current->IsSmartDns();
    if (udpEnabled == 0 || kind == 2) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), false);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), false);
        } else {
            AddDnsPresetRoutes(current, false);
        }
    } else if (kind == 0) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), dns->GetProxifyDefaultSmartDNS() != 0);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), dns->GetProxifyNativeSmartDNS() != 0);
        } else {
            AddDnsPresetRoutes(current, dns->GetProxifyCurrentDNS() != 0);
        }
    } else if (kind == 1) {
        if (smart) {
            AddDnsPresetRoutes(dns->GetDefaultSmartDNS(), true);
            AddDnsPresetRoutes(dns->GetNativeSmartDNS(), true);
        } else {
            AddDnsPresetRoutes(current, true);
        }
    }
}

void CConnectionController::AddUserRoutes() {
    // Each user route becomes a /32. Actions other than kDirect and kProxify are skipped, and
    // unlike AddHostRoute, there is no check for an existing route.
    for (const auto& [text, action] : CAdditionalRouteMgr::GetInstance()->GetRoutes()) {
        std::optional<Ipv4Address> address = Ipv4Address::Parse(text);
        if (!address || !m_routeMgr.IsInitialised()) continue;
        if (action == CAdditionalRouteMgr::kDirect)
            m_routeMgr.AddRoute(*address, false, kHostMask, 1);
        else if (action == CAdditionalRouteMgr::kProxify)
            m_routeMgr.AddRoute(*address, true, kHostMask, 1);
    }
}

// ---- disconnect and driver actions ----------------------------------------------

int CConnectionController::DoDisconnect() { return DisconnectSequence(true); }

bool CConnectionController::GiveBackAtEnd() {
    // Under the live lock, each controller is stopped and cancelled before its give-back, so its
    // worker lays no further step. The give-back then waits for any step in flight on the
    // disconnect lock. Returns true if any controller was not disconnected.
    std::lock_guard<std::mutex> hold(g_liveMutex);
    bool any = false;
    for (CConnectionController* c : Live()) {
        c->m_stopping.store(true);
        c->m_cancel.Set();
        any = c->GetConnectionState() != kDisconnected || any;
        std::string stays;
        // The names that stay are dropped here; LeftAtEnd reports them from the global counts.
        c->GiveBack(&stays);
    }
    return any;
}

// With view false, only the machine steps run. Every path returns 1.
int CConnectionController::DisconnectSequence(bool view) {
    // The window is told before and after the machine's steps, never under
    // their lock: a view call may wait on the display or the terminal, and
    // the give-back at the program's end waits for that lock.
    State state = GetConnectionState();
    if (view && (state == kConnected || state == kConnecting)) {
        SetStatusTextUtf8("DisConnecting...");
        if (!m_connectedHttpMode.load() && m_view != nullptr) m_view->HideUdpOffNotice();
    }
    std::string stays;
    // Returns early when nothing was left to give back, or when the window is not to be told.
    if (!GiveBack(&stays) || !view) return 1;
    if (m_view != nullptr) m_view->UpdateConnectButton();
    // The end's last lines when an end was asked: the end guard says nothing after them.
    CEndGuard::SayLast([&] {
        SetStatusTextUtf8("Disconnected!");
        SayNotGivenBack(stays);
    });
    if (m_view != nullptr) {
        m_view->UpdateConnectButton();
        m_view->ShowStatePicture(false);
        m_view->UpdateStatusLine();
        m_view->EnableControls(true);
        m_view->EnableConnectButton(true);
    }
    return 1;
}

// The names go into a 300-byte buffer, so a longer list is cut off.
void CConnectionController::SayNotGivenBack(const std::string& stays) {
    // Only what a step answered for counts as given back; the rest is named.
    if (stays.empty()) return;
    char text[300];
    std::snprintf(text, sizeof text, Translate("Not given back: %s."), stays.c_str());
    SetStatusTextRaw(text);
}

// In a disconnect's order: the system proxy or the IPv4 routes first, so
// traffic takes its own way again; the IPv6 refusal last, so none of it
// leaves beside the tunnel meanwhile.
const CConnectionController::GiveBackStep CConnectionController::kGiveBackList[] = {
    {kLaidProxy, &CConnectionController::RestoreSystemProxy},
    {kLaidRoutes, &CConnectionController::GiveBackRoutes},
    {0, &CConnectionController::StopEngine},
    // The adapter got its gateway (and, DNS being global here, its
    // servers): no give-back leaves them behind.
    {kLaidAddress | kLaidResolver, &CConnectionController::GiveBackAddress},
    {kLaidSmartDns, &CConnectionController::StopSmartDns},
    {kLaidIpv6, &CConnectionController::GiveBackIpv6Refusal},
    {0, &CConnectionController::DisableRelay},
    {0, &CConnectionController::FlushDnsCache},
};

// Holds the disconnect lock, so it never overlaps a Lay step. A step runs when it has no kind or
// any of its kinds is marked. For example, after an HTTP-mode connect only the proxy, engine,
// relay and DNS-cache steps run.
bool CConnectionController::GiveBack(std::string* stays) {
    std::lock_guard<std::mutex> hold(m_disconnectMutex);
    int state = GetConnectionState();
    // A second give-back, such as the end's after a disconnect, does nothing and returns false.
    if (state == kDisconnected || state == kDisconnecting) return false;
    SetConnectionState(kDisconnecting);
    for (const GiveBackStep& step : kGiveBackList)
        if (step.laid == 0 || (m_laid & step.laid) != 0) (this->*step.run)();
    SetConnectionState(kDisconnected);
    *stays = LaidNames(m_laid);
    return true;
}

void CConnectionController::RestoreSystemProxy() {
    // Each give-back step publishes its name, so an end that stalls in it can say which one.
    InFlight step(kStepProxy);
    MarkByAnswer(kLaidProxy, m_system->RemoveSystemProxy());
}

void CConnectionController::GiveBackRoutes() {
    InFlight step(kStepRoutes);
    MarkByAnswer(kLaidRoutes, m_routeMgr.DeleteIpv4Routes());
}

void CConnectionController::StopEngine() {
    // The relay's bypass routes are cleared before the engine stops. Neither is marked, so this
    // runs in every give-back.
    InFlight step(kStepEngine);
    m_system->RelayClearBypassRoutes();
    m_system->StopEngine();
}

void CConnectionController::GiveBackAddress() {
    // Also withdraws the TUN's DNS servers: here they are the machine's.
    InFlight step(kStepAddress);
    // One reset answers separately for the address and the DNS servers, and each mark follows its
    // own answer.
    TapAddressReset reset = m_system->ResetTapAddress(Net().tap_connection_name);
    MarkByAnswer(kLaidAddress, reset.address);
    MarkByAnswer(kLaidResolver, reset.dns);
}

void CConnectionController::StopSmartDns() {
    InFlight step(kStepSmartDns);
    MarkByAnswer(kLaidSmartDns, m_system->StopSmartDns());
}

void CConnectionController::GiveBackIpv6Refusal() {
    InFlight step(kStepIpv6);
    // What stays (a half or the table whose removal the kernel refused) is
    // left marked: the end's line and larkmoor-connect's status tell it.
    MarkByAnswer(kLaidIpv6, m_routeMgr.RemoveIpv6Refusal());
}

void CConnectionController::DisableRelay() {
    InFlight step(kStepRelay);
    // Auth data is renewed before the relay is disabled; this runs in every give-back.
    m_system->RenewAuthData();
    m_system->RelayDisable();
}

void CConnectionController::FlushDnsCache() {
    InFlight step(kStepDnsCache);
    m_system->FlushDnsCache();
}

// Always returns 1. It re-enables the controls and says "Ready!" even though InstallDriver follows
// in the same worker.
int CConnectionController::UninstallOldDrivers() {
    SetStatusTextUtf8("UnInstalling old drivers...");
    m_system->RemoveTapDriver(GetAppFolder());
    if (m_view != nullptr) m_view->EnableControls(true);
    SetStatusTextUtf8("Ready!");
    return 1;
}

int CConnectionController::InstallDriver() {
    SetStatusTextUtf8("Installing driver...");
    const NetworkSettings& s = Net();
    // Installs only when no adapter is recorded or detected; otherwise it just re-enables the
    // controls.
    if (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() < 1) {
        m_system->InstallTapDriver(GetAppFolder());
        SetStatusTextUtf8("Checking whether the driver is installed correctly...");
        // The adapter count grows by whatever the detection returns, and the settings are saved
        // only when the adapter then shows up.
        m_tapAdapterCount.fetch_add(m_system->DetectNetworkConfiguration());
        if (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() < 1) {
            ShowBoxAndStatus("TUN virtual network interface driver install failed.");
            return 0;
        }
        CSettings::GetInstance().Save();
    }
    if (m_view != nullptr) m_view->EnableControls(true);
    SetStatusTextUtf8("Ready!");
    return 1;
}

void CConnectionController::ResolveNodeInfo(CNodeInfo* node) {
    if (node == nullptr) return;
    // The node is pinged only while its latency is 0. A reply of 0 ms is stored as 1, so the node
    // counts as measured and is not pinged again.
    if (node->latencyMs.load() == 0) {
        IcmpPingReply reply;
        if (IcmpPing(node->GetConnectAddress().c_str(), &reply, 64, 5000, 32)) {
            node->latencyMs.store(reply.roundTripTime != 0 ? reply.roundTripTime : 1);
            // The ping's reply address fills the resolved address only when none is cached. The
            // DNS lookup below runs only if both are empty.
            if (reply.address != 0 && node->GetResolvedAddress().empty()) {
                char text[INET_ADDRSTRLEN] = {};
                in_addr a{};
                a.s_addr = reply.address;
                // inet_ntop turns the network-order address into dotted text; INET_ADDRSTRLEN
                // holds the longest one.
                inet_ntop(AF_INET, &a, text, sizeof text);
                node->SetResolvedAddress(text);
            }
        }
    }
    if (node->GetResolvedAddress().empty())
        node->SetResolvedAddress(ResolveHostToIPv4(node->GetSettings().host));
    std::string address = node->GetResolvedAddress();
    // The country is looked up only while countryIndex is -1 and an address is known.
    if (node->countryIndex.load() != -1 || address.empty()) return;
    std::string code, name, region;
    // Four services are tried in order until one yields a non-empty code. A code that the country
    // table does not know leaves the index at -1, so the lookup is made again next time.
    if (!QueryIpLocationService1(address, code, name, region) || code.empty())
        if (!QueryIpLocationService2(address, code, name, region) || code.empty())
            if (!QueryIpCountryText(address, code) || code.empty())
                QueryIpLocationService3(address, code, name, region);
    if (code.empty()) return;
    int index = GetCountryIndexByCode(code.c_str());
    if (index != -1) node->countryIndex.store(index);
}
