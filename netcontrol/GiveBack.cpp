// The disconnect and the give-back. One list (kGiveBackList) takes back
// what a connection laid, for the disconnect, for a failed connect's undo
// and at the program's end (GiveBackAtEnd, without the window), each under
// the disconnect lock: what the record (GiveBackRecord.h) marks laid
// decides each step. The resolver file, which needs no kernel answer, goes
// first; the TUN's address and DNS go by the link the connect laid on and
// the way it laid DNS, never by what a name or systemd-resolved answer by
// then. A give-back keeps IPv6 refused until the last: the IPv4 routes and
// the TUN's address go before it. Each kernel wait is bounded
// (kGiveBackAnswerWaitMs), so the give-back fits inside the end. Each step
// marks given back only what its answer says went (each route's delete,
// the TUN's address, the resolver file or resolvectl's revert, smart DNS,
// the system proxy, the IPv6 refusal); the rest stays marked as laid, and
// the disconnect names it after "Disconnected!", a failed connect after
// its own last line. The window is told before and after the steps, never
// under their lock. Every give-back tries each helper program anew.
#include "netcontrol/ConnectionController.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "foundation/Settings.h"
#include "foundation/Translate.h"
#include "platform/netlink/NetlinkSocket.h"
#include "platform/process/EndGuard.h"

namespace {

// How long a give-back waits for each kernel answer. The kernel answers a
// request while it is sent, so only a lost answer ever waits this long;
// several lost ones still leave the give-back inside the end guard's
// first deadline.
constexpr int kGiveBackAnswerWaitMs = 500;
static_assert(4 * kGiveBackAnswerWaitMs < kEndGuardMs, "lost answers would hold the end's give-back");

// Every live controller, for GiveBackAtEnd. A controller leaves before it
// is torn down, so it waits there for a give-back that runs on it. Never
// freed: the end guard's give-back may still come after a normal end that
// finished first, into the exit's destructors.
std::mutex g_liveMutex;
std::set<CConnectionController*>& Live() {
    static auto* live = new std::set<CConnectionController*>;
    return *live;
}

}  // namespace

void CConnectionController::EnterLiveSet() {
    std::lock_guard<std::mutex> hold(g_liveMutex);
    Live().insert(this);
}

void CConnectionController::LeaveLiveSet() {
    std::lock_guard<std::mutex> hold(g_liveMutex);
    Live().erase(this);
}

int CConnectionController::DoDisconnect() { return DisconnectSequence(true); }

bool CConnectionController::GiveBackAtEnd() {
    std::lock_guard<std::mutex> hold(g_liveMutex);
    bool any = false;
    for (CConnectionController* c : Live()) {
        c->m_stopping.store(true);
        c->m_cancel.Set();
        any = c->GetConnectionState() != kDisconnected || any;
        std::string stays;
        c->GiveBack(&stays);
    }
    return any;
}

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

void CConnectionController::SayNotGivenBack(const std::string& stays) {
    // Only what a step answered for counts as given back; the rest is named.
    if (stays.empty()) return;
    char text[300];
    std::snprintf(text, sizeof text, Translate("Not given back: %s."), stays.c_str());
    SetStatusTextRaw(text);
}

// In a disconnect's order: what needs no kernel answer first (the resolver
// file), so no lost answer holds it back; then the system proxy or the
// IPv4 routes, so traffic takes its own way again; the IPv6 refusal last,
// so none of it leaves beside the tunnel meanwhile.
const CConnectionController::GiveBackStep CConnectionController::kGiveBackList[] = {
    {kLaidResolver, &CConnectionController::GiveBackResolverFile},
    {kLaidProxy, &CConnectionController::RestoreSystemProxy},
    {kLaidRoutes, &CConnectionController::GiveBackRoutes},
    {0, &CConnectionController::StopEngine},
    // The adapter got its gateway (and, resolvectl's way, its servers): no
    // give-back leaves them behind.
    {kLaidAddress | kLaidResolvectl, &CConnectionController::GiveBackAddress},
    {kLaidSmartDns, &CConnectionController::StopSmartDns},
    {kLaidIpv6, &CConnectionController::GiveBackIpv6Refusal},
    {0, &CConnectionController::DisableRelay},
    {0, &CConnectionController::FlushDnsCache},
};

bool CConnectionController::GiveBack(std::string* stays) {
    std::lock_guard<std::mutex> hold(m_disconnectMutex);
    int state = GetConnectionState();
    if (state == kDisconnected || state == kDisconnecting) return false;
    // Any give-back may become the end's, which waits for it: one lost
    // kernel answer costs it this much, and what comes after still runs.
    platform::AnswerWaitBound bound(kGiveBackAnswerWaitMs);
    SetConnectionState(kDisconnecting);
    for (const GiveBackStep& step : kGiveBackList)
        if (step.laid == 0 || m_record.AnyLaid(step.laid)) (this->*step.run)();
    SetConnectionState(kDisconnected);
    *stays = m_record.Stays();
    return true;
}

void CConnectionController::RestoreSystemProxy() {
    CGiveBackRecord::Step step(machine_step::kProxy);
    m_record.MarkByAnswer(kLaidProxy, m_system->RemoveSystemProxy());
}

void CConnectionController::GiveBackRoutes() {
    CGiveBackRecord::Step step(machine_step::kRoutes);
    m_record.MarkByAnswer(kLaidRoutes, m_routeMgr.DeleteIpv4Routes());
}

void CConnectionController::StopEngine() {
    CGiveBackRecord::Step step(machine_step::kEngine);
    m_system->RelayClearBypassRoutes();
    m_system->StopEngine();
}

void CConnectionController::GiveBackResolverFile() {
    CGiveBackRecord::Step step(machine_step::kResolverFile);
    m_record.MarkByAnswer(kLaidResolver, m_system->GiveBackResolverFile());
}

void CConnectionController::GiveBackAddress() {
    // Also withdraws the DNS servers resolvectl set on the link.
    CGiveBackRecord::Step step(machine_step::kAddress);
    const dnsconfig::Way& way = m_record.DnsWay();
    TapAddressReset reset = m_system->ResetTapAddress(
        m_record.LaidTun(), way.kind == dnsconfig::Way::kResolvectl ? way : dnsconfig::Way{});
    m_record.MarkByAnswer(kLaidAddress, reset.address);
    m_record.MarkByAnswer(kLaidResolvectl, reset.dns);
}

std::optional<OurTun> CConnectionController::LaidTun() const {
    OurTun tun = m_record.LaidTun();
    if (tun.index <= 0) return std::nullopt;
    return tun;
}

void CConnectionController::StopSmartDns() {
    CGiveBackRecord::Step step(machine_step::kSmartDns);
    m_record.MarkByAnswer(kLaidSmartDns, m_system->StopSmartDns());
}

void CConnectionController::GiveBackIpv6Refusal() {
    CGiveBackRecord::Step step(machine_step::kIpv6);
    // What stays (a half or the table whose removal the kernel refused) is
    // left marked: the end's line and larkmoor-connect's status tell it.
    m_record.MarkByAnswer(kLaidIpv6, m_routeMgr.RemoveIpv6Refusal());
}

void CConnectionController::DisableRelay() {
    CGiveBackRecord::Step step(machine_step::kRelay);
    m_system->RenewAuthData();
    m_system->RelayDisable();
}

void CConnectionController::FlushDnsCache() {
    CGiveBackRecord::Step step(machine_step::kDnsCache);
    m_system->FlushDnsCache();
}
