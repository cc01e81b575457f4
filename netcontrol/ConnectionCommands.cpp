// The window's commands (Connect, Disconnect, ReinstallDriver, Wait) with
// the local services they need, and the worker that runs each action: one
// at a time, each new worker joining the one before it, so the caller
// never waits. Connect checks the adapter, node and mode and starts the
// worker, which fires "Before Connect", runs the connect
// (ConnectSequence.cpp) and, when it is made, fires "After Connect". Also
// the controller's life and state, and what it tells the window (the
// status line, message boxes).
#include "netcontrol/ConnectionController.h"

#include <time.h>

#include <thread>

#include "catalogue/NodeMgr.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "foundation/Translate.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/EventMgr.h"
#include "netcontrol/HttpProxyFront.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/desktop/MessageBoxSink.h"
#include "relay/RelayControl.h"

CConnectionController::CConnectionController(IConnectionView* view, IConnectionSystem* system)
    : m_view(view), m_system(system != nullptr ? system : &m_realSystem) {
    EnterLiveSet();
}

CConnectionController::~CConnectionController() {
    LeaveLiveSet();
    m_stopping.store(true);
    m_cancel.Set();
    JoinWorker();
    // The relay's udpgw threads may still ask for bypass routes; they must
    // not reach a route manager that is gone.
    if (m_routeMgrRegistered) RelaySetRouteManager(nullptr);
}

void CConnectionController::SetConnectionState(State state) {
    m_connectionState.store(state);
    if (state == kConnected) m_connectTime.store(int64_t(time(nullptr)));
}

void CConnectionController::SetStatusTextRaw(const std::string& utf8) {
    if (m_view != nullptr) m_view->SetStatusText(Utf8ToWideString(utf8));
}

void CConnectionController::SetStatusTextUtf8(const char* msgid) { SetStatusTextRaw(Translate(msgid)); }

void CConnectionController::ShowBox(const char* msgid) { ShowMessageBox(Translate(msgid), platform::MB_OK); }

void CConnectionController::ShowBoxAndStatus(const char* boxMsgid, const char* statusMsgid) {
    ShowBox(boxMsgid);
    SetStatusTextUtf8(statusMsgid);
}

NetworkSettings& CConnectionController::Net() { return CSettings::GetInstance().network; }

bool CConnectionController::StartLocalServices(bool installDriver) {
    bool started = true;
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
    RelaySetRouteManager(&m_routeMgr);
    m_routeMgrRegistered = true;
    if (m_view != nullptr) m_view->HideUdpOffNotice();
    CAdditionalRouteMgr::GetInstance()->Load();
    CEventMgr::GetInstance()->Load(GetAppFolder().c_str());
    const NetworkSettings& s = Net();
    if (installDriver &&
        (s.tap_connection_name.empty() || s.tap_connection_guid.empty() || GetTapAdapterCount() <= 0))
        StartWorker(kActionReinstallDriver);
    return started;
}

bool CConnectionController::Connect() {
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
    SetConnectionState(kConnecting);
    StartWorker(kActionConnect);
    return true;
}

bool CConnectionController::Disconnect() {
    int state = GetConnectionState();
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
    if (state == kConnecting || state == kDisconnecting) return false;
    StartWorker(kActionReinstallDriver);
    return true;
}

void CConnectionController::Wait() { JoinWorker(); }

void CConnectionController::StartWorker(int action) {
    std::lock_guard<std::mutex> lock(m_workerMutex);
    if (m_view != nullptr) m_view->ShowConnectingPicture();
    // The new worker joins the one before it, so the caller never waits (a
    // worker may sit in a message box that the caller's thread must show).
    m_workersRunning.fetch_add(1);
    m_worker = std::thread([this, action, previous = std::move(m_worker)]() mutable {
        if (previous.joinable()) previous.join();
        if (!m_stopping.load()) m_cancel.Reset();
        OnWorkerRun(action);
        m_workersRunning.fetch_sub(1);
    });
}

void CConnectionController::JoinWorker() {
    std::lock_guard<std::mutex> lock(m_workerMutex);
    if (m_worker.joinable()) m_worker.join();
}

void CConnectionController::OnWorkerRun(int action) {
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
    if (m_view != nullptr) m_view->ShowStatePicture(IsConnected());
}
