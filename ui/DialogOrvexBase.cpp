/*
 * Runs the main window: it builds its controls from kMainTemplate, owns a connection control or
 * borrows one, and turns buttons, menus, timers and tray clicks into calls on that control, on the
 * node and mode managers and on the dialog opener. View changes that controller threads may ask
 * for go through RunOnUi, which runs them at once on the UI thread or queues them and posts
 * kRunQueued; RunQueued drains the queue there, and again at the end of StopControllerAction, Quit
 * and DisconnectNow. Status texts are also kept in an action log under a named lock for Show logs.
 * RefreshNodeList starts one background look-up per node that lacks data, counted in resolvers_ so
 * that the destructor can wait for them within a limit. Start-up runs OnInitDialog, then PostInit
 * on WM_LOAD_DONE.
 */
#include "ui/DialogOrvexBase.h"

#include <cstdio>

#include "catalogue/NodeMgr.h"
#include "catalogue/WexAuthorization.h"
#include "foundation/Deployment.h"
#include "foundation/OpenUrl.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/LinkCheck.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/UnboundController.h"
#include "node/NodeInfo.h"
#include "node/ProxyTypes.h"
#include "platform/desktop/MessageBoxSink.h"
#include "ui/DialogAsyncDoing.h"
#include "ui/DialogLogin.h"
#include "ui/DialogSmall.h"
#include "ui/Language.h"
#include "ui/SkelderApp.h"
#include "ui/TestingCurrentNodeDlg.h"
#include "ui/controls/VornMenu.h"
#include "ui/platform/JobRunner.h"
#include "ui/platform/ListControls.h"
#include "ui/platform/Resources.h"

namespace {

// Work handed from other threads to the UI thread.
constexpr UINT kRunQueued = WM_APP + 0x130;

// The web area and the traffic area share the same top rectangle and are only placeholders, both
// hidden at init. The status line is the bottom row at 224, 14 high, with the base class's id. Ids
// 1198 to 1204 are fixed numbers with no names.
const DialogTemplate kMainTemplate = {
    WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
    282,
    238,
    L"",
    {
        {L"STATIC", L"MAIN AD", DialogOrvexBase::IDC_WEB_AREA, 0, 0, 282, 104, WS_DISABLED},
        {L"STATIC", L"TRAFFIC INFO", DialogOrvexBase::IDC_TRAFFIC_AREA, 0, 0, 282, 104, WS_DISABLED},
        {L"BUTTON", L"", DialogOrvexBase::IDC_GROUP, 4, 108, 274, 46, BS_GROUPBOX},
        {L"STATIC", L"Proxy:", DialogOrvexBase::IDC_PROXY_LABEL, 10, 117, 30, 10, 0},
        {L"COMBOBOX", L"", DialogOrvexBase::IDC_NODES, 42, 114, 208, 120,
         CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | WS_VSCROLL | WS_TABSTOP},
        {L"BUTTON", L"", DialogOrvexBase::IDC_TEST, 254, 114, 14, 14, BS_OWNERDRAW | WS_TABSTOP},
        {L"STATIC", L"Mode:", DialogOrvexBase::IDC_MODE_LABEL, 10, 136, 30, 10, 0},
        {L"COMBOBOX", L"", DialogOrvexBase::IDC_MODES, 42, 133, 208, 100,
         CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP},
        {L"BUTTON", L"", DialogOrvexBase::IDC_MODE_MGMT, 254, 133, 14, 14, BS_OWNERDRAW},
        {L"BUTTON", L"", DialogOrvexBase::IDC_ADD, 4, 160, 14, 14, BS_OWNERDRAW | WS_DISABLED},
        {L"BUTTON", L"", DialogOrvexBase::IDC_DELETE, 20, 160, 14, 14, BS_OWNERDRAW | WS_DISABLED},
        {L"BUTTON", L"", DialogOrvexBase::IDC_EDIT, 36, 160, 14, 14, BS_OWNERDRAW | WS_DISABLED},
        {L"BUTTON", L"CONNECT", DialogOrvexBase::IDC_CONNECT, 71, 160, 140, 20,
         BS_DEFPUSHBUTTON | WS_TABSTOP},
        {L"BUTTON", L"", DialogOrvexBase::IDC_DONATE, 220, 160, 14, 14, BS_OWNERDRAW},
        {L"BUTTON", L"", DialogOrvexBase::IDC_SETTINGS_MENU, 238, 160, 14, 14, BS_OWNERDRAW},
        {L"BUTTON", L"", DialogOrvexBase::IDC_ACCOUNT_MENU, 256, 160, 14, 14, BS_OWNERDRAW},
        {L"STATIC", L"...", DialogOrvexBase::IDC_POWERED_BY, 4, 212, 120, 9, WS_DISABLED},
        {L"STATIC", L"New version [1.0.8.8] is ready for you!", DialogOrvexBase::IDC_NEW_VERSION, 130, 212,
         148, 9, 0},
        {L"EDIT", L"", IDC_STATUS_LINE, 0, 224, 282, 14, ES_READONLY},
        {L"STATIC", L"", DialogOrvexBase::IDC_CONNECTED_PIC, 0, 0, 80, 80, 0},
        {L"STATIC", L"", DialogOrvexBase::IDC_DISCONNECTED_PIC, 0, 0, 80, 80, 0},
        {L"STATIC", L"", DialogOrvexBase::IDC_CONNECTING_PIC, 0, 0, 80, 80, 0},
        {L"STATIC", L"", DialogOrvexBase::IDC_UDP_OFF, 0, 0, 11, 10, 0},
        {L"BUTTON", L"Button1", 1198, 10, 188, 40, 18, BS_OWNERDRAW},
        {L"BUTTON", L"Button1", 1199, 60, 188, 40, 18, BS_OWNERDRAW},
        {L"BUTTON", L"Button1", 1200, 110, 188, 40, 18, BS_OWNERDRAW},
        {L"BUTTON", L"Button1", 1201, 160, 188, 40, 18, BS_OWNERDRAW},
        {L"BUTTON", L"Button1", 1202, 210, 188, 40, 18, BS_OWNERDRAW},
        {L"STATIC", L"\u5269\u4f59\u6d41\u91cf", 1203, 10, 190, 60, 9, 0},
        {L"STATIC", L"\u5269\u4f59\u65f6\u95f4", 1204, 10, 200, 60, 9, 0},
    },
};

std::wstring Tr(const char* msgid) { return Utf8ToWideString(Translate(msgid)); }

// printf of a translated format with UTF-8 arguments.
template <class... Args>
std::string Format(const char* format, Args... args) {
    // The first call only measures. For example, "%s %s" with "ab" and "c" gives n = 4; the buffer
    // has room for 5 for snprintf's terminator, and resize(4) drops it. A negative count, an
    // encoding error, gives an empty string.
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0) return {};
    std::string out(size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(size_t(n));
    return out;
}

}  // namespace

const DialogTemplate* MainWindowTemplate() { return &kMainTemplate; }

// A control passed in is only borrowed; otherwise one is made for this window and owned by
// ownControl_, and control_ always points at the one in use. The DNS manager singleton gets its
// path and loads while the window is constructed.
DialogOrvexBase::DialogOrvexBase(const DialogTemplate* dialogTemplate, CWnd* parent, IDialogOpener* opener,
                                 IConnectionControl* control)
    : CDialogMirelockBase(dialogTemplate, parent), opener_(opener) {
    RegisterListControlClasses();
    if (control) {
        control_ = control;
    } else {
        ownControl_ = MakeConnectionControl(this);
        control_ = ownControl_.get();
    }
    if (theApp()) {
        noTrayIcon_ = theApp()->GetCommandLineParser().GetHideIcon();
        hidden_ = theApp()->GetCommandLineParser().GetHideWindow();
    }
    CUnboundController::GetInstance()->SetDirectory(GetAppFolder());
    CDNSManager::GetInstance()->SetDataPath(GetAppFolder().c_str());
    CDNSManager::GetInstance()->Load();
}

// The running action is stopped before the resolver wait, because a connect would still report to
// this window. If the wait times out, the owned control is released and not destroyed, since a
// look-up job still holds a raw pointer to it. The child windows are reset before DestroyWindow,
// and the owned control is reset last.
DialogOrvexBase::~DialogOrvexBase() {
    if (theApp() && theApp()->m_pMainWnd == this) theApp()->m_pMainWnd = nullptr;
    // A connect still running would report to a window that is going.
    StopControllerAction();
    // A look-up waiting out DNS time-outs must not hold Exit up: it keeps
    // the controller it calls, which is then never freed (the process is
    // ending; the job posts only to a window handle, dropped once gone).
    const int limitMs = theApp() ? theApp()->ExitBudget().Draw() : kExitWaitMs;
    if (!WaitForResolvers(limitMs)) (void)ownControl_.release();
    testWindow_.reset();
    trafficPanel_.reset();
    DestroyWindow();
    ownControl_.reset();
}

// The panel takes the placeholder's rectangle in parent coordinates; without a placeholder widget
// it gets an empty rectangle at 0,0.
void DialogOrvexBase::CreateTrafficPanel() {
    CWnd* area = GetDlgItem(IDC_TRAFFIC_AREA);
    CRect r;
    if (QWidget* q = area ? area->GetWidget() : nullptr)
        r = CRect(q->x(), q->y(), q->x() + q->width(), q->y() + q->height());
    if (area) area->ShowWindow(SW_HIDE);
    trafficPanel_ = std::make_unique<CDialogTraffic>(this);
    trafficPanel_->Create();
    trafficPanel_->MoveWindow(r.left, r.top, r.Width(), r.Height());
    trafficPanel_->ShowWindow(SW_SHOW);
}

// A negative limit waits without bound and always returns true; otherwise the result is false when
// look-ups are still running at the end of the limit. The count is checked under its own lock, and
// each finishing job notifies through the same lock.
bool DialogOrvexBase::WaitForResolvers(int limitMs) {
    ResolverCount& r = *resolvers_;
    std::unique_lock<std::mutex> lock(r.lock);
    auto none = [&r] { return r.running == 0; };
    if (limitMs < 0) {
        r.done.wait(lock, none);
        return true;
    }
    return r.done.wait_for(lock, std::chrono::milliseconds(limitMs), none);
}

BOOL DialogOrvexBase::OnInitDialog() {
    // The tray icon's notification target is set before the base init, with a null handle, and is
    // set again with the real handle afterwards.
    if (!noTrayIcon_) {
        trayIcon_.SetNotificationWnd(0, WM_TRAY_NOTIFY);
    }
    CDialogMirelockBase::OnInitDialog();
    // Only the first main window to initialise registers as the application's main window.
    if (theApp() && !theApp()->m_pMainWnd) {
        theApp()->m_pMainWnd = this;
        theApp()->RegisterMainWindowClass(this);
    }
    if (!noTrayIcon_) {
        // The window's handle exists only now.
        trayIcon_.SetNotificationWnd(m_hWnd, WM_TRAY_NOTIFY);
        UpdateStatusLine();
    }
    SubclassDlgItem(IDC_NODES, &nodeCombo_);
    SubclassDlgItem(IDC_MODES, &modeCombo_);
    SubclassDlgItem(IDC_CONNECT, &connectButton_);
    SubclassDlgItem(IDC_ADD, &addButton_);
    SubclassDlgItem(IDC_DELETE, &deleteButton_);
    SubclassDlgItem(IDC_EDIT, &editButton_);
    SubclassDlgItem(IDC_TEST, &testButton_);
    SubclassDlgItem(IDC_MODE_MGMT, &modeMgmtButton_);
    SubclassDlgItem(IDC_SETTINGS_MENU, &settingsButton_);
    SubclassDlgItem(IDC_DONATE, &donateButton_);
    SubclassDlgItem(IDC_ACCOUNT_MENU, &accountButton_);
    SubclassDlgItem(IDC_UDP_OFF, &udpOffNotice_);
    SubclassDlgItem(IDC_CONNECTED_PIC, &connectedPicture_);
    SubclassDlgItem(IDC_DISCONNECTED_PIC, &disconnectedPicture_);
    SubclassDlgItem(IDC_CONNECTING_PIC, &connectingPicture_);
    SubclassDlgItem(IDC_POWERED_BY, &poweredByLink_);
    SubclassDlgItem(IDC_NEW_VERSION, &newVersionLink_);

    // The web area only marks where the page goes; its placeholder text is
    // not for the user.
    if (CWnd* area = GetDlgItem(IDC_WEB_AREA)) area->ShowWindow(SW_HIDE);
    SetupStatePictures();
    CreateTrafficPanel();
    SetupFooter();

    struct {
        int id;
        const char* tip;
    } tips[] = {{IDC_ADD, "Add new proxy"},
                {IDC_DELETE, "Delete current proxy"},
                {IDC_EDIT, "Edit current proxy"},
                {IDC_TEST, "Test current proxy"},
                {IDC_MODE_MGMT, "Proxy mode management"},
                {IDC_SETTINGS_MENU, "Popup menu"},
                {IDC_DONATE, "Donate this program"},
                {IDC_ACCOUNT_MENU, "Exit program"},
                {IDC_CONNECT, "Connect to proxy"},
                {IDC_UDP_OFF,
                 "Currently, UDP is not enabled, and some UDP-dependent programs may not work properly"}};
    // Tooltips are set only on controls that exist and have a widget, with translated texts.
    for (auto& t : tips)
        if (CWnd* w = GetDlgItem(t.id); w && w->GetWidget())
            w->GetWidget()->setToolTip(QString::fromUtf8(Translate(t.tip)));

    VornMenu::SetDrawMode(1);
    // The layout is fixed: size hints tell the window manager not to offer
    // maximising or resizing (the controls would stay top-left in a field).
    if (QWidget* frame = GetWidget()) frame->setFixedSize(frame->size());

    // Local services start before the labels are translated. The driver is reinstalled when the
    // saved TAP name or GUID is empty or no adapter was counted; without an application the count
    // is 0, so this always happens then.
    control_->StartLocalServices(false);
    if (CWnd* w = GetDlgItem(IDC_PROXY_LABEL)) w->SetWindowText(Tr("Proxy:"));
    if (CWnd* w = GetDlgItem(IDC_MODE_LABEL)) w->SetWindowText(Tr("Mode:"));
    connectButton_.SetWindowText(Tr("CONNECT"));
    const NetworkSettings& n = CSettings::GetInstance().network;
    int adapters = theApp() ? theApp()->GetTapAdapterCount() : 0;
    control_->SetTapAdapterCount(adapters);
    if (n.tap_connection_name.empty() || n.tap_connection_guid.empty() || adapters <= 0)
        control_->ReinstallDriver();
    OnInitDone();
    return TRUE;
}

// ---- the view, from any thread ---------------------------------------------------

void DialogOrvexBase::RunOnUi(std::function<void()> f) {
    // On the UI thread the work runs synchronously, inside the caller. Other threads queue it
    // under the mutex and post once per call; since RunQueued takes everything queued, later posts
    // may find an empty queue.
    if (uilayer::IsUiThread()) {
        f();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(f));
    }
    PostMessage(kRunQueued, 0, 0);
}

// The queue is swapped out under the lock and run outside it, so queued work may itself call
// RunOnUi without deadlock; such work waits for the next post.
void DialogOrvexBase::RunQueued() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        work.swap(queue_);
    }
    for (auto& f : work) f();
}

// Unlike the base class, a worker thread does not wait for the line here: the text is copied into
// the queued work, because the caller's string may be gone by the time it runs.
void DialogOrvexBase::SetStatusText(const std::wstring& text) {
    AppendActionLog(text);
    // Printed as it happens: the line itself may show only later.
    PrintStatusText(text);
    if (uilayer::IsUiThread()) {
        ShowStatusText(text);
        return;
    }
    RunOnUi([this, text] { ShowStatusText(text); });
}

void DialogOrvexBase::AppendActionLog(const std::wstring& text) {
    // Once Exit has set logClosed_, the log neither grows nor clears, but CopyActionLog still
    // reads it.
    if (logClosed_.load()) return;
    CNamedLockGuard guard(actionLogLock_);
    actionLog_.push_back(text);
}

void DialogOrvexBase::ClearActionLog() {
    if (logClosed_.load()) return;
    CNamedLockGuard guard(actionLogLock_);
    actionLog_.clear();
}

std::vector<std::wstring> DialogOrvexBase::CopyActionLog() {
    CNamedLockGuard guard(actionLogLock_);
    return actionLog_;
}

void DialogOrvexBase::UpdateConnectButton() {
    RunOnUi([this] {
        // Only kConnected shows DISCONNECT; connecting and disconnecting states show CONNECT, and
        // ToggleConnect then calls Connect, which returns unless disconnected.
        bool connected = control_->GetConnectionState() == CConnectionController::kConnected;
        if (theApp()) theApp()->SetConnectionState(control_->GetConnectionState());
        connectButton_.SetWindowText(Tr(connected ? "DISCONNECT" : "CONNECT"));
        if (QWidget* w = connectButton_.GetWidget())
            w->setToolTip(
                QString::fromUtf8(Translate(connected ? "DisConnect from proxy" : "Connect to proxy")));
    });
}

void DialogOrvexBase::EnableConnectButton(bool enable) {
    RunOnUi([this, enable] { connectButton_.EnableWindow(enable); });
}

void DialogOrvexBase::EnableAccountButton(bool enable) {
    RunOnUi([this, enable] { accountButton_.EnableWindow(enable); });
}

// The test, settings and donate buttons are not touched here and stay enabled.
void DialogOrvexBase::EnableControls(bool enable) {
    RunOnUi([this, enable] {
        nodeCombo_.EnableWindow(enable);
        modeCombo_.EnableWindow(enable);
        addButton_.EnableWindow(enable);
        editButton_.EnableWindow(enable);
        deleteButton_.EnableWindow(enable);
        modeMgmtButton_.EnableWindow(enable);
        connectButton_.EnableWindow(enable);
        accountButton_.EnableWindow(enable);
    });
}

void DialogOrvexBase::ShowConnectingPicture() {
    RunOnUi([this] {
        connectingPicture_.ShowWindow(SW_SHOW);
        connectedPicture_.ShowWindow(SW_HIDE);
        disconnectedPicture_.ShowWindow(SW_HIDE);
    });
}

void DialogOrvexBase::ShowStatePicture(bool connected) {
    RunOnUi([this, connected] {
        if (theApp()) theApp()->SetConnectionState(control_->GetConnectionState());
        connectingPicture_.ShowWindow(SW_HIDE);
        connectedPicture_.ShowWindow(connected ? SW_SHOW : SW_HIDE);
        disconnectedPicture_.ShowWindow(connected ? SW_HIDE : SW_SHOW);
    });
}

std::wstring DialogOrvexBase::BuildTrayTip() const {
    // When not connected, the tip is a single line; when connected, it has five lines: name and
    // version, proxy, mode and UDP state, with an empty proxy or mode line when there is no
    // current node or mode.
    bool connected = control_->GetConnectionState() == CConnectionController::kConnected;
    if (!connected)
        return Utf8ToWideString(Format(Translate("%s %s %s"), "Larkmoor", "2.3", Translate("Disconnected")));
    std::string proxy, mode;
    if (CNodeInfo* node = CNodeMgr::GetInstance()->GetCurrentNode()) {
        std::string remarks, host;
        {
            // The remarks and the host are copied under the node's settings lock, so the
            // formatting below works on stable copies.
            auto lock = node->LockSettings();
            remarks = node->remarks;
            host = node->host;
        }
        const char* type = GetProxyTypeNameA(node->type, 0);
        // Without remarks the proxy line shows type, host and port; with remarks it shows type and
        // remarks only.
        if (remarks.empty())
            proxy = Format(Translate("Proxy: %s-%s:%d"), type, host.c_str(), int(node->port.load()));
        else
            proxy = Format(Translate("Proxy: %s-%s"), type, remarks.c_str());
    }
    if (CProxyModeItem* m = CProxyModeMgr::GetInstance()->GetCurrentMode()) {
        // The localised mode name is used only in a Chinese locale.
        std::string name = WideToUtf8String(IsChineseLocale() ? m->localizedName : m->name);
        mode = Format(Translate("Mode: %s"), name.c_str());
    }
    const char* udp = Translate(control_->GetUdpEnabled() ? "UDP is enabled" : "UDP is disabled");
    return Utf8ToWideString(
        Format(Translate("%s %s\n%s\n%s\n%s"), "Larkmoor", "2.3", proxy.c_str(), mode.c_str(), udp));
}

void DialogOrvexBase::UpdateStatusLine() {
    // Without a tray icon there is nothing to update; the icon resource follows the connection
    // state, with the tip rebuilt each time.
    if (noTrayIcon_) return;
    RunOnUi([this] {
        bool connected = control_->GetConnectionState() == CConnectionController::kConnected;
        trayIcon_.SetIconAndTip(connected ? 128 : 228, BuildTrayTip());
    });
}

void DialogOrvexBase::OnConnectedHide() {
    // The close command is posted to this window, so it goes through OnSysCommand, which hides or
    // minimises instead of quitting.
    if (CSettings::GetInstance().AutomaticHideWindow) PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void DialogOrvexBase::ShowUdpOffNotice() {
    RunOnUi([this] {
        udpOffNotice_.ShowWindow(SW_SHOW);
        // Created before the web panel, which would otherwise cover it.
        if (QWidget* w = udpOffNotice_.GetWidget()) w->raise();
    });
}

void DialogOrvexBase::HideUdpOffNotice() {
    RunOnUi([this] { udpOffNotice_.ShowWindow(SW_HIDE); });
}

// ---- hooks ---------------------------------------------------------------------

void DialogOrvexBase::FillModeCombo() { modeCombo_.FillModes(); }

void DialogOrvexBase::SetupFooter() {
    // The notice keeps the position that SetupStatePictures gave it and only gets its 16 x 16 size
    // back here.
    udpOffNotice_.ShowWindow(SW_HIDE);
    // 16 x 16 where the state pictures' setup placed it.
    if (QWidget* n = udpOffNotice_.GetWidget()) udpOffNotice_.MoveWindow(n->x(), n->y(), 16, 16);
    udpOffNotice_.SetIconImage(LoadIconResource(158, 16));
    struct {
        CBmpButton* button;
        int bitmap;
    } buttons[] = {{&addButton_, 235},     {&deleteButton_, 236},   {&editButton_, 238},
                   {&testButton_, 242},    {&settingsButton_, 240}, {&donateButton_, 237},
                   {&accountButton_, 239}, {&modeMgmtButton_, 251}};
    // Each bitmap button gets its image id; the mode management button is then hidden, even though
    // its tooltip and handler exist.
    for (auto& b : buttons) b.button->SetBitmap(b.bitmap, false);
    modeMgmtButton_.ShowWindow(SW_HIDE);
    // The powered-by text and its target both come from the deployment key ui_powered_by_url; the
    // new-version link starts hidden.
    std::wstring powered = Utf8ToWideString(CDeployment::GetInstance().Get("ui_powered_by_url"));
    poweredByLink_.SetBackgroundColour(RGB(255, 255, 255));
    poweredByLink_.SetLinkText(L"Powered by " + powered);
    poweredByLink_.SetURL(powered);
    newVersionLink_.SetBackgroundColour(RGB(255, 255, 255));
    newVersionLink_.ShowWindow(SW_HIDE);
}

void DialogOrvexBase::SetupStatePictures() {
    CRect client;
    GetClientRect(&client);
    int side = 128;
    // The three pictures share one 128 square, centred across the client area, 10 from the top.
    // For example, a client width of 423 gives left = (423-128)/2 = 147.
    CRect r((client.Width() - side) / 2, 10, (client.Width() - side) / 2 + side, 10 + side);
    connectedPicture_.LoadFromBitmapResource(137, false);
    disconnectedPicture_.LoadFromBitmapResource(138, false);
    connectingPicture_.LoadFromResource("GIF", 146, false);
    for (CPictureEx* p : {&connectedPicture_, &disconnectedPicture_, &connectingPicture_})
        p->MoveWindow(r.left, r.top, side, side);
    // The window starts showing the disconnected picture; the UDP notice sits 10 pixels to the
    // right of the pictures, aligned with their bottom edge.
    ShowStatePicture(false);
    udpOffNotice_.MoveWindow(r.right + 10, r.bottom - 16, 16, 16);
}

// ---- commands ------------------------------------------------------------------

void DialogOrvexBase::StatusAndBox(const char* msgid) {
    // The box comes first, so the status line changes only after the user has closed it.
    ShowMessageBox(Translate(msgid), platform::MB_OK);
    SetStatusTextUtf8(Translate(msgid));
}

void DialogOrvexBase::Connect() {
    // Connect works only from kDisconnected. The checks run in order (a row selected, a node in
    // that row, a mode), and each failure shows its own box and status.
    if (control_->GetConnectionState() != CConnectionController::kDisconnected) return;
    int row = nodeCombo_.GetCurSel();
    if (row < 0) {
        StatusAndBox("Please add and select a proxy first.");
        return;
    }
    CNodeInfo* node = nodeCombo_.GetNodeAt(row);
    if (!node) {
        StatusAndBox("Please select a proxy first.");
        return;
    }
    int mode = modeCombo_.GetCurSel();
    if (mode < 0) {
        StatusAndBox("Please select a proxy mode.");
        return;
    }
    // The managers get the chosen node and mode before the control connects, so the connect uses
    // the current selection; clearing the log makes Show logs cover only this connect.
    CNodeMgr::GetInstance()->SetCurrentNode(node);
    CProxyModeMgr::GetInstance()->SetCurrentMode(mode);
    ClearActionLog();
    // The application's state is updated only when Connect reports that it started.
    if (control_->Connect() && theApp()) theApp()->SetConnectionState(control_->GetConnectionState());
}

void DialogOrvexBase::Disconnect() {
    auto state = control_->GetConnectionState();
    // A connecting state is not skipped, so a connect in progress can be disconnected.
    if (state == CConnectionController::kDisconnected || state == CConnectionController::kDisconnecting)
        return;
    control_->Disconnect();
}

void DialogOrvexBase::ToggleConnect() {
    if (control_->GetConnectionState() == CConnectionController::kConnected)
        Disconnect();
    else
        Connect();
}

void DialogOrvexBase::StopControllerAction() {
    // With no worker running, Wait is still called on the control before returning.
    if (!control_ || !control_->IsWorkerRunning()) {
        if (control_) control_->Wait();
        return;
    }
    control_->Cancel();
    // Every caller ends the connection or the window (Exit, Logout, a sleep
    // notice), so the boxes of every worker are answered by this wait as if
    // closed (the layer's rule): the action's may be among them, and it
    // runs on the controller's own threads. The action's end does not wake
    // the wait, so it looks again often.
    while (control_->IsWorkerRunning()) {
        if (uilayer::IsUiThread())
            uilayer::WaitServingSends([this] { return !control_->IsWorkerRunning(); },
                                      uilayer::Answering::EveryAsk(), 20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    control_->Wait();
    // View updates that the cancelled action queued run now, before the caller goes on.
    RunQueued();
}

void DialogOrvexBase::Quit(bool exit) {
    // Only Exit closes the log and hides the window; Logout calls this with false, so the window,
    // the relay and the log stay.
    if (exit) {
        logClosed_ = 1;
        ShowWindow(SW_HIDE);
    }
    StopControllerAction();
    if (exit) control_->StopRelay();
    control_->DoDisconnect();
    if (theApp()) theApp()->SetConnectionState(control_->GetConnectionState());
    RunQueued();
    CSettings& settings = CSettings::GetInstance();
    // The last used node becomes -1 with no selection; a selected row without a node, a header,
    // leaves the setting unchanged. The settings are saved in each case.
    int row = nodeCombo_.GetCurSel();
    if (row < 0)
        settings.LastUsedNodeId = -1;
    else if (CNodeInfo* node = nodeCombo_.GetNodeAt(row))
        settings.LastUsedNodeId = node->id;
    settings.Save();
    if (exit) PostQuitMessage(0);
}

void DialogOrvexBase::DisconnectNow() {
    StopControllerAction();
    if (control_->GetConnectionState() != CConnectionController::kDisconnected) control_->DoDisconnect();
    if (theApp()) theApp()->SetConnectionState(control_->GetConnectionState());
    RunQueued();
}

void DialogOrvexBase::Logout() {
    Quit(false);
    ShowWindow(SW_HIDE);
    // Tests may supply loginRunner_; otherwise the real login dialog runs modally. A result other
    // than IDOK posts the quit, and the rest of this method still runs before the loop sees it.
    int result = loginRunner_ ? loginRunner_(this) : CDialogLogin(this).DoModal();
    if (result != IDOK) PostQuitMessage(0);
    // -1 means that the node list goes back to the last used node.
    RefreshNodeList(-1);
    OnAfterRelogin();
    ShowWindow(SW_SHOW);
}

void DialogOrvexBase::ReloadData(bool reload) {
    CDialogLoadDatas dialog(this);
    // Task flags 2 are set for every reload; the reload flag is set only when asked for.
    dialog.SetTaskFlags(2);
    if (reload) dialog.SetReloadFlag();
    dialog.DoModal();
    RefreshNodeList(-1);
}

void DialogOrvexBase::ShowLogs() {
    if (logClosed_.load() || !opener_) return;
    // The opener gets a copy taken under the log's lock, not the live log.
    opener_->ShowLogs(this, CopyActionLog());
}

void DialogOrvexBase::RefreshNodeList(int nodeId) {
    CNodeMgr* mgr = CNodeMgr::GetInstance();
    // When there is no current node, the first one is selected before the combo is filled, so a
    // fresh list always has a selection.
    if (mgr->GetCurrentNodeId() == -1 && mgr->GetNodeCount() > 0) mgr->SelectFirstNode();
    if (nodeId == -1) nodeId = CSettings::GetInstance().LastUsedNodeId;
    nodeCombo_.FillNodes(nodeId);
    for (CNodeInfo* node : mgr->GetNodeList()) {
        if (!node) continue;
        // A node is skipped when it has both a nonzero latency and a country index, or when a
        // look-up for it is already running; otherwise it is marked running before its job starts.
        if ((node->latencyMs.load() != 0 && node->countryIndex.load() != -1) ||
            node->GetLookupState() != CNodeInfo::kLookupIdle)
            continue;
        node->SetLookupState(CNodeInfo::kLookupRunning);
        // Each job holds the shared count, so the count outlives the window; it is raised before
        // the job starts so that WaitForResolvers never misses the job.
        std::shared_ptr<ResolverCount> count = resolvers_;
        {
            std::lock_guard<std::mutex> lock(count->lock);
            ++count->running;
        }
        HWND self = m_hWnd;
        IConnectionControl* control = control_;
        try {
            uilayer::RunJob([control, node, self, count] {
                control->ResolveNodeInfo(node);
                node->SetLookupState(CNodeInfo::kLookupIdle);
                // The row shows the new latency and flag.
                ::PostMessage(self, kRunQueued, 0, 0);
                std::lock_guard<std::mutex> lock(count->lock);
                if (--count->running == 0) count->done.notify_all();
            });
        } catch (const std::system_error&) {
            node->SetLookupState(CNodeInfo::kLookupIdle);
            std::lock_guard<std::mutex> lock(count->lock);
            --count->running;
        }
    }
}

void DialogOrvexBase::ShowMainWindow() {
    // Clearing hidden_ lets WM_WINDOWPOSCHANGING show the window again.
    hidden_ = 0;
    SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    ShowWindow(SW_SHOW);
    SetFocus();
}

void DialogOrvexBase::SelectNodeById(int id) { nodeCombo_.SelectNode(id); }

void DialogOrvexBase::SelectModeByIndex(int index) { modeCombo_.SetCurSel(index); }

void DialogOrvexBase::ClearNodes() {
    CNodeMgr::GetInstance()->RemoveNodes(0);
    nodeCombo_.ResetContent();
}

void DialogOrvexBase::OnTrayNotify(UINT iconId, UINT mouseMessage) {
    // Only this window's tray icon is handled: a right click opens the tray menu and a double
    // click shows the window.
    if (iconId != kTrayIconId) return;
    if (mouseMessage == WM_RBUTTONDOWN)
        ShowMenu(&DialogOrvexBase::BuildTrayMenu);
    else if (mouseMessage == WM_LBUTTONDBLCLK)
        ShowMainWindow();
}

void DialogOrvexBase::OnModeSelected() {
    int row = modeCombo_.GetCurSel();
    if (row < 0) return;
    CSettings& settings = CSettings::GetInstance();
    // The mode index is stored, made current and saved at once.
    settings.last_proxymode_index = row;
    CProxyModeMgr::GetInstance()->SetCurrentMode(row);
    settings.Save();
}

void DialogOrvexBase::OnNodeSelected() {
    int row = nodeCombo_.GetCurSel();
    if (row < 0) return;
    CGroupComboBoxItem* item = nodeCombo_.GetRowItem(row);
    // A group header cannot be chosen: the selection moves to the next selectable row, and nothing
    // happens when there is none.
    if (item && item->isHeader) {
        row = nodeCombo_.GetNextSelectableRow(row);
        if (row < 0 || row >= nodeCombo_.GetCount()) return;
        nodeCombo_.SetCurSel(row);
    }
    CNodeInfo* node = nodeCombo_.GetNodeAt(row);
    if (!node) return;
    CNodeMgr::GetInstance()->SetCurrentNode(node);
    CSettings& settings = CSettings::GetInstance();
    settings.LastUsedNodeId = node->id;
    settings.Save();
}

void DialogOrvexBase::DeleteNode() {
    int row = nodeCombo_.GetCurSel();
    CNodeInfo* node = nodeCombo_.GetNodeAt(row);
    // The node is removed from the manager and its row from the combo; the first selectable row
    // then becomes current, or with none left the current node is cleared and the empty field is
    // repainted.
    if (row < 0 || !node) return;
    CNodeMgr* mgr = CNodeMgr::GetInstance();
    mgr->RemoveNode(node->id);
    nodeCombo_.DeleteRow(row);
    int first = nodeCombo_.GetFirstSelectableRow();
    if (first >= 0) {
        nodeCombo_.SetCurSel(first);
        mgr->SetCurrentNode(nodeCombo_.GetNodeAt(first));
    } else {
        nodeCombo_.SetCurSel(-1);
        mgr->ClearCurrentNode();
        nodeCombo_.Invalidate();
    }
}

void DialogOrvexBase::EditNode() {
    CNodeInfo* node = nodeCombo_.GetNodeAt(nodeCombo_.GetCurSel());
    if (!node || !opener_) return;
    NodeDialogResult r = opener_->EditNode(this, node);
    // The list is refilled and keeps the edited node selected only when the dialog was saved.
    if (r.ok) RefreshNodeList(node->id);
}

void DialogOrvexBase::TestNode() {
    int row = nodeCombo_.GetCurSel();
    CNodeInfo* node = nodeCombo_.GetNodeAt(row);
    if (row < 0 || !node) return;
    // The test window is made once and reused on later tests.
    if (!testWindow_) {
        testWindow_ = std::make_unique<CTestingCurrentNodeDlg>(this);
        testWindow_->Create();
    }
    // Beside the main window, with its height.
    CRect own, main;
    testWindow_->GetWindowRect(&own);
    GetWindowRect(&main);
    // The window keeps its own position and width, takes the main window's height, and is then
    // placed beside it.
    testWindow_->MoveWindow(own.left, own.top, own.Width(), main.Height(), TRUE);
    testWindow_->PlaceBeside(this);
    testWindow_->SetVisible(SW_SHOW);
    // The list to test is replaced by the one selected node on every call.
    testWindow_->GetNodeList().clear();
    testWindow_->GetNodeList().push_back(node);
    testWindow_->StartTest(2, 1);
}

void DialogOrvexBase::OpenDonatePage() {
    CWexAuthorization* brand = CWexAuthorization::GetInstance();
    // The Chinese or the English donate address is chosen by locale.
    OpenUrl(WideToUtf8String(IsChineseLocale() ? brand->GetDonateUrl() : brand->GetDonateUrlEn()));
}

void DialogOrvexBase::OnSysCommand(WPARAM id, LPARAM parameter) {
    // The low four bits are masked off, as system command ids carry them. About is answered by the
    // opener, and every command except close goes on to the base handler.
    if ((id & 0xFFF0) == ID_ABOUT) {
        if (opener_) opener_->About();
        return;
    }
    if ((id & 0xFFF0) != SC_CLOSE) CDialogMirelockBase::WindowProc(WM_SYSCOMMAND, id, parameter);
    // Close never reaches the base handler: the window is minimised, and it is hidden when the
    // tray icon is shown or when the command line turned the icon off.
    if ((id & 0xFFF0) == SC_CLOSE) {
        // Without a notification area a hidden window could not be found
        // again: it is only minimised then.
        ShowWindow(SW_MINIMIZE);
        if (noTrayIcon_ || trayIcon_.IsShown()) ShowWindow(SW_HIDE);
    }
}

void DialogOrvexBase::LoadData() {
    CDialogLoadDatas dialog(this);
    // The loader is given this window's handle.
    dialog.SetMainWindow(m_hWnd);
    dialog.DoModal();
}

void DialogOrvexBase::PostInit() {
    // The current mode follows the combo's selection after the fill; the nodes are filled with the
    // last used one selected, and only then does postInitDone_ free the busy state.
    FillModeCombo();
    if (int row = modeCombo_.GetCurSel(); row >= 0) CProxyModeMgr::GetInstance()->SetCurrentMode(row);
    RefreshNodeList(CSettings::GetInstance().LastUsedNodeId);
    postInitDone_ = 1;
    CSettings& settings = CSettings::GetInstance();
    if (settings.IsFirstRun()) {
        // Without an opener the cautions count as accepted; a refusal posts the quit.
        if (!opener_ || opener_->ShowCautions())
            settings.SetFirstRun(0);
        else
            PostQuitMessage(0);
    }
    ShowWebPanel();
    if (settings.AutomaticallyEstablishConnection) {
        // A delay outside 1 to 300 seconds is reset to 10 and saved in the settings object. For
        // example, 0 gives a 10000 ms timer and 45 gives 45000 ms.
        if (settings.DelayedConnect < 1 || settings.DelayedConnect > 300) settings.DelayedConnect = 10;
        SetTimerRecorded(kTimerAutoConnect, UINT(settings.DelayedConnect) * 1000);
    }
    // The link check timer always starts, whatever the auto-connect setting.
    SetTimerRecorded(kTimerLinkCheck, kLinkCheckPeriodMs);
}

UINT DialogOrvexBase::SetTimerRecorded(UINT id, UINT periodMs) {
    // The period is recorded so that TimerPeriod can report it; an id that was never set or has
    // been killed reports 0.
    timerPeriods_[id] = periodMs;
    return SetTimer(id, periodMs);
}

void DialogOrvexBase::KillTimerRecorded(UINT id) {
    timerPeriods_.erase(id);
    KillTimer(id);
}

UINT DialogOrvexBase::TimerPeriod(UINT id) const {
    auto it = timerPeriods_.find(id);
    return it == timerPeriods_.end() ? 0 : it->second;
}

void DialogOrvexBase::OnTimer(UINT id) {
    // Auto-connect fires once: its timer is killed before Connect runs.
    if (id == kTimerAutoConnect) {
        KillTimerRecorded(kTimerAutoConnect);
        Connect();
    } else if (id == kTimerLinkCheck && control_->GetConnectionState() == CConnectionController::kConnected) {
        CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
        if (mode && !mode->IsHttpMode()) {
            const NetworkSettings& n = CSettings::GetInstance().network;
            CLinkCheck check(CLinkCheck::TunOf(control_->LaidTun(), n), CLinkCheck::LocalOf(n));
            platform::Netlink netlink;
            const LinkLoss loss = check.Look(netlink);
            if (loss != LinkLoss::kNone) {
                // Why, before the disconnect's own lines.
                SetStatusText(Utf8ToWideString(check.LossLine(loss)));
                Disconnect();
            }
        }
    }
}

// ---- menus ---------------------------------------------------------------------

bool DialogOrvexBase::IsBusy() const {
    // The window is also busy before PostInit has run, so settings stay greyed until then.
    auto state = control_->GetConnectionState();
    return state == CConnectionController::kConnected || state == CConnectionController::kConnecting ||
           !postInitDone_;
}

void DialogOrvexBase::BuildTrayMenu(VornMenu& menu) {
    // Settings are greyed while busy, and Exit only until PostInit has run; the other entries are
    // always enabled.
    UINT busy = IsBusy() ? MF_GRAYED | MF_DISABLED : 0;
    UINT early = postInitDone_ ? 0 : MF_GRAYED | MF_DISABLED;
    menu.AppendItem(Tr("Show main window..."), 0, ID_SHOW_WINDOW, 153, 2);
    menu.AppendItem(Tr("Settings..."), busy, ID_SETTINGS, 153, 0);
    menu.AppendItem(Tr("Events management..."), 0, ID_EVENTS, nullptr, -1);
    menu.AppendItem(Tr("Exit"), early, ID_EXIT, 153, 4);
}

void DialogOrvexBase::BuildAddProxyMenu(VornMenu& menu) {
    menu.AppendItem(Tr("Add SOCKS Proxy..."), 0, ID_ADD_SOCKS, 153, 10);
    menu.AppendItem(Tr("Add SS/SSR proxy..."), 0, ID_ADD_SSR, 153, 11);
    menu.AppendItem(Tr("Batch Add SS/SSR proxy from link..."), 0, ID_BATCH_ADD, 153, 11);
}

void DialogOrvexBase::BuildSettingsMenu(VornMenu& menu) {
    UINT busy = IsBusy() ? MF_GRAYED | MF_DISABLED : 0;
    UINT early = postInitDone_ ? 0 : MF_GRAYED | MF_DISABLED;
    menu.AppendItem(Tr("Settings..."), busy, ID_SETTINGS, 153, 0);
    menu.AppendItem(Tr("Additional route management..."), busy, ID_ADDITIONAL_ROUTES, 153, 5);
    menu.AppendItem(Tr("Events management..."), 0, ID_EVENTS, nullptr, -1);
    menu.AppendItem(Tr("Show logs..."), 0, ID_SHOW_LOGS, 153, 3);
    menu.AppendItem(Tr("Exit"), early, ID_EXIT, 153, 4);
}

void DialogOrvexBase::BuildAccountMenu(VornMenu& menu) {
    // The account menu's entries are never greyed, unlike the Exit entries of the other menus.
    menu.AppendItem(Tr("Logout"), 0, ID_LOGOUT, nullptr, -1);
    menu.AppendItem(Tr("Exit"), 0, ID_EXIT, 153, 4);
}

void DialogOrvexBase::ShowMenu(void (DialogOrvexBase::*build)(VornMenu&)) {
    VornMenu menu;
    if (!menu.CreatePopupMenu()) return;
    (this->*build)(menu);
    // A chosen id is posted, not sent, so the menu is closed before its command runs; 0 means that
    // the menu was dismissed.
    uintptr_t id = menu.TrackPopupMenu(GetCursorPos(), this);
    if (id) PostMessage(WM_COMMAND, MAKEWPARAM(int(id), 0), 0);
}

// ---- messages ------------------------------------------------------------------

BOOL DialogOrvexBase::OnCommand(WPARAM wParam, LPARAM) {
    UINT id = UINT(LOWORD(wParam));
    UINT code = UINT(HIWORD(wParam));
    // A selection change of either combo is handled here, and it returns TRUE for any other
    // control too.
    if (code == CBN_SELENDOK) {
        if (id == IDC_MODES)
            OnModeSelected();
        else if (id == IDC_NODES)
            OnNodeSelected();
        return TRUE;
    }
    // Runs only for a saved dialog. A real node id becomes the current node and the saved last
    // used node; -1 only refreshes to the last used node.
    auto addResult = [this](const NodeDialogResult& r) {
        if (!r.ok) return;
        RefreshNodeList(r.nodeId);
        if (r.nodeId != -1) {
            CNodeMgr::GetInstance()->SetCurrentNodeId(r.nodeId);
            CSettings::GetInstance().LastUsedNodeId = r.nodeId;
            CSettings::GetInstance().Save();
        }
    };
    switch (id) {
        case IDC_CONNECT:
            ToggleConnect();
            break;
        case IDC_ACCOUNT_MENU:
            ShowMenu(&DialogOrvexBase::BuildAccountMenu);
            break;
        case IDC_ADD:
            ShowMenu(&DialogOrvexBase::BuildAddProxyMenu);
            break;
        case IDC_SETTINGS_MENU:
            ShowMenu(&DialogOrvexBase::BuildSettingsMenu);
            break;
        case IDC_TEST:
            TestNode();
            break;
        case IDC_DELETE:
            DeleteNode();
            break;
        case IDC_EDIT:
            EditNode();
            break;
        case IDC_DONATE:
            OpenDonatePage();
            break;
        case ID_ABOUT:
            if (opener_) opener_->About();
            break;
        case ID_EXIT:
            Quit(true);
            break;
        case ID_HOME_PAGE:
            OpenUrl(WideToUtf8String(CWexAuthorization::GetInstance()->GetHomePageUrl()));
            break;
        case ID_FORUMS:
            OpenUrl(WideToUtf8String(CWexAuthorization::GetInstance()->GetForumsUrl()));
            break;
        case ID_SHOW_WINDOW:
            ShowMainWindow();
            break;
        case ID_SETTINGS:
            if (opener_) opener_->Settings(this);
            break;
        case ID_SHOW_LOGS:
            ShowLogs();
            break;
        case ID_ADDITIONAL_ROUTES:
            if (opener_) opener_->AdditionalRoutes(this);
            break;
        case ID_ADD_SOCKS:
            if (opener_) addResult(opener_->AddSocksNode(this));
            break;
        case ID_ADD_SSR:
            if (opener_) addResult(opener_->AddSSRNode(this));
            break;
        case ID_BATCH_ADD:
            // The list is refreshed only when the batch added at least one node.
            if (opener_ && opener_->BatchAddFromLinks(this) > 0) RefreshNodeList(-1);
            break;
        case ID_SUBSCRIPTIONS:
            // A changed subscription list reloads the data without the reload flag.
            if (opener_ && opener_->SSRSubscriptions(nullptr)) ReloadData(false);
            break;
        case ID_RELOAD_DATA:
            ReloadData(true);
            break;
        case ID_EVENTS:
            if (opener_) opener_->Events(this);
            break;
        case ID_LOGOUT:
            Logout();
            break;
        default:
            // Ids not listed are left to the caller as unhandled.
            return FALSE;
    }
    return TRUE;
}

LRESULT DialogOrvexBase::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kRunQueued:
            RunQueued();
            // A look-up that ended changes its row's flag and latency, in
            // the closed field and in the list when it is open.
            nodeCombo_.Invalidate(FALSE);
            nodeCombo_.InvalidateList();
            return 0;
        case WM_SYSCOMMAND:
            OnSysCommand(wParam, lParam);
            return 0;
        case WM_WINDOWPOSCHANGING: {
            auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
            // While hidden_ is set, for example by the command line, a request to show the window
            // is stripped of its show flag until ShowMainWindow clears it.
            if (hidden_ && pos) pos->flags &= ~SWP_SHOWWINDOW;
            return CDialogMirelockBase::WindowProc(message, wParam, lParam);
        }
        case WM_WINDOWPOSCHANGED: {
            LRESULT r = CDialogMirelockBase::WindowProc(message, wParam, lParam);
            // An open test window follows the main window when it moves.
            if (testWindow_ && testWindow_->IsShown()) testWindow_->PlaceBeside(this);
            return r;
        }
        case WM_LOAD_DONE:
            PostInit();
            return 0;
        case WM_TRAY_NOTIFY:
            OnTrayNotify(UINT(wParam), UINT(lParam));
            return 0;
        case WM_CONNECTED_HIDE:
            OnConnectedHide();
            return 1;
        case WM_SHOW_WEB_PANEL:
            ShowWebPanel();
            return 0;
        case WM_DESTROY:
            // The timers are killed and the animation stopped before the base class handles the
            // destroy, which stops its worker.
            KillTimerRecorded(kTimerAutoConnect);
            KillTimerRecorded(kTimerLinkCheck);
            connectingPicture_.StopAnimation();
            return CDialogMirelockBase::WindowProc(message, wParam, lParam);
        default:
            return CDialogMirelockBase::WindowProc(message, wParam, lParam);
    }
}
