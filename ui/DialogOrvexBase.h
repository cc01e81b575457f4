// DialogOrvexBase: the main window. It shows the node and proxy-mode
// selectors, the CONNECT button, the status line and the tray icon, and
// hands connect, disconnect and driver installation to the connection
// controller (through IConnectionControl), whose view it is. Closing it
// hides it to the tray; only Exit (or a failed re-login) ends the program.
//
// Threads: the controller's worker calls the view operations; each hands
// its work to the UI thread by a posted message and never waits there (the
// worker may be blocked in a message box the UI thread shows). The action
// log is the one structure shared with a lock. Node look-ups run as
// background jobs (ui/platform/JobRunner.h) that share only a counter with
// the window; the window waits for them when it goes, within the program's
// one exit budget (ui/ExitBudget.h), and one still stuck in name resolution
// then keeps the controller it calls (which is left to the process's end)
// instead of delaying Exit.
//
// Ownership: the window owns the controller (unless given one), the tray
// icon, the web panel, the traffic panel and the menus while they show;
// the dialog opener and an injected controller are borrowed and outlive
// the window. UI thread unless said otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NamedLock.h"
#include "netcontrol/ConnectionView.h"
#include "netcontrol/LinkCheck.h"
#include "ui/ConnectionControl.h"
#include "ui/DialogMirelockBase.h"
#include "ui/DialogOpener.h"
#include "ui/NodeComboBoxes.h"
#include "ui/TrayIcon.h"
#include "ui/controls/BmpButton.h"
#include "ui/controls/HyperLink.h"
#include "ui/controls/PictureEx.h"
#include "ui/controls/SkinButton.h"

class VornMenu;
class CTestingCurrentNodeDlg;
class CDialogTraffic;

// Template 210 (both main-window variants).
const DialogTemplate* MainWindowTemplate();

constexpr UINT WM_TRAY_NOTIFY = WM_USER + 1001;
constexpr UINT WM_SHOW_WEB_PANEL = WM_USER + 1013;
constexpr UINT WM_CONNECTED_HIDE = WM_USER + 2516;

// Commands of the menus and the system menu.
enum MainCommand : UINT {
    ID_ABOUT = 16,
    ID_EXIT = 3024,
    ID_HOME_PAGE = 3025,
    ID_SHOW_WINDOW = 3026,
    ID_SETTINGS = 3030,
    ID_FORUMS = 3525,
    ID_SHOW_LOGS = 3527,
    ID_ADDITIONAL_ROUTES = 3529,
    ID_ADD_SOCKS = 3531,
    ID_ADD_SSR = 3532,
    ID_BATCH_ADD = 3533,
    ID_SUBSCRIPTIONS = 3534,
    ID_RELOAD_DATA = 3535,
    ID_EVENTS = 3538,
    ID_LOGOUT = 3541,
};

class DialogOrvexBase : public CDialogMirelockBase, public IConnectionView {
public:
    enum {
        IDC_NODES = 1124,
        IDC_ADD = 1017,
        IDC_DELETE = 1145,
        IDC_EDIT = 1024,
        IDC_TEST = 1142,
        IDC_MODES = 1020,
        IDC_CONNECT = 1122,
        IDC_DONATE = 1127,
        IDC_SETTINGS_MENU = 1016,
        IDC_ACCOUNT_MENU = 1119,
        IDC_MODE_MGMT = 1018,
        IDC_POWERED_BY = 1041,
        IDC_NEW_VERSION = 1042,
        IDC_WEB_AREA = 1130,
        IDC_TRAFFIC_AREA = 1022,
        IDC_GROUP = 1168,
        IDC_PROXY_LABEL = 1167,
        IDC_MODE_LABEL = 1132,
        IDC_CONNECTED_PIC = 1021,
        IDC_DISCONNECTED_PIC = 1148,
        IDC_CONNECTING_PIC = 1046,
        IDC_UDP_OFF = 1064,
    };
    static constexpr UINT kTimerAutoConnect = 3536;
    static constexpr UINT kTimerLinkCheck = 3539;
    static constexpr UINT kLinkCheckPeriodMs = CLinkCheck::kLinkCheckPeriodMs;
    static constexpr UINT kTrayIconId = 128;

    // control null: the real controller with this window as its view.
    DialogOrvexBase(const DialogTemplate* dialogTemplate, CWnd* parent, IDialogOpener* opener,
                    IConnectionControl* control = nullptr);
    ~DialogOrvexBase() override;

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT id) override;
    // Enter and Esc do nothing.
    void OnOK() override {}
    void OnCancel() override {}
    void OnPostInitLoad() override { LoadData(); }

    // IConnectionView (any thread).
    void SetStatusText(const std::wstring& text) override;
    void UpdateConnectButton() override;
    void EnableConnectButton(bool enable) override;
    void EnableAccountButton(bool enable) override;
    void EnableControls(bool enable) override;
    void ShowConnectingPicture() override;
    void ShowStatePicture(bool connected) override;
    void UpdateStatusLine() override;
    void OnConnectedHide() override;
    void ShowUdpOffNotice() override;
    void HideUdpOffNotice() override;

    // Hooks of the main-window variants.
    virtual void FillModeCombo();
    virtual void CreateTrafficPanel();
    virtual void SetupFooter();
    virtual void OnInitDone() {}
    virtual void OnAfterRelogin() {}
    virtual void ShowWebPanel() {}
    virtual void PostInit();
    virtual void SetupStatePictures();

    // Commands.
    void Connect();
    void Disconnect();
    void ToggleConnect();
    // Exit (true) or the first half of Logout (false).
    void Quit(bool exit);
    void Logout();
    // Shutdown, log-off and suspend: a running action is cancelled, then
    // the disconnect sequence runs here to its end.
    void DisconnectNow();
    void ReloadData(bool reload);
    void ShowLogs();
    void RefreshNodeList(int nodeId);
    void ShowMainWindow();
    void SelectNodeById(int id);
    void SelectModeByIndex(int index);
    void ClearNodes();
    void OnTrayNotify(UINT iconId, UINT mouseMessage);
    void OnModeSelected();
    void OnNodeSelected();
    void DeleteNode();
    void EditNode();
    void TestNode();
    void OpenDonatePage();
    void OnSysCommand(WPARAM id, LPARAM parameter);
    void LoadData();

    // The popup menus, filled for showing (tests read their items).
    void BuildTrayMenu(VornMenu& menu);
    void BuildAddProxyMenu(VornMenu& menu);
    void BuildSettingsMenu(VornMenu& menu);
    void BuildAccountMenu(VornMenu& menu);
    void ShowMenu(void (DialogOrvexBase::*build)(VornMenu&));
    // Busy: connected, connecting, or before the deferred initialisation.
    bool IsBusy() const;

    // The tooltip the tray shows for the current state.
    std::wstring BuildTrayTip() const;

    // State for tests and the command server.
    std::vector<std::wstring> CopyActionLog();
    CConnectionController::State GetConnectionState() const { return control_->GetConnectionState(); }
    bool IsPostInitDone() const { return postInitDone_ != 0; }
    // The period a timer was last set to (0: not running).
    UINT TimerPeriod(UINT id) const;
    CTrayIcon& Tray() { return trayIcon_; }
    CDialogTraffic* TrafficPanel() const { return trafficPanel_.get(); }
    CTestingCurrentNodeDlg* TestWindow() const { return testWindow_.get(); }
    CProxyListGroupComboBoxWithIcons& NodeCombo() { return nodeCombo_; }
    CComboBoxVantleMode& ModeCombo() { return modeCombo_; }
    // Logout's login window (tests: their own; default CDialogLogin).
    void SetLoginRunner(std::function<int(CWnd*)> runner) { loginRunner_ = std::move(runner); }
    // True when every node look-up has returned within `limitMs` (-1: no
    // limit).
    bool WaitForResolvers(int limitMs = -1);

protected:
    void AppendActionLog(const std::wstring& text);
    void ClearActionLog();
    // Runs f on the UI thread: at once there, else posted.
    void RunOnUi(std::function<void()> f);
    UINT SetTimerRecorded(UINT id, UINT periodMs);
    void KillTimerRecorded(UINT id);
    // Cancels a running controller action and waits for it, serving the
    // sends it makes meanwhile.
    void StopControllerAction();
    void StatusAndBox(const char* msgid);

    int noTrayIcon_ = 0;
    int hidden_ = 0;
    std::atomic<int> logClosed_{0};
    CNamedLock actionLogLock_{L"Unspecific"};
    std::vector<std::wstring> actionLog_;
    CTrayIcon trayIcon_{kTrayIconId};
    CSkinButton connectButton_;
    CBmpButton addButton_, deleteButton_, editButton_, testButton_, modeMgmtButton_, settingsButton_,
        donateButton_, accountButton_;
    CStatic udpOffNotice_;
    CProxyListGroupComboBoxWithIcons nodeCombo_;
    CComboBoxVantleMode modeCombo_;
    CPictureEx connectedPicture_, disconnectedPicture_, connectingPicture_;
    CHyperLink poweredByLink_, newVersionLink_;
    int postInitDone_ = 0;
    IDialogOpener* opener_;
    std::unique_ptr<CDialogTraffic> trafficPanel_;

private:
    void RunQueued();

    std::unique_ptr<CTestingCurrentNodeDlg> testWindow_;
    std::unique_ptr<IConnectionControl> ownControl_;
    IConnectionControl* control_;
    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;
    std::map<UINT, UINT> timerPeriods_;
    std::function<int(CWnd*)> loginRunner_;
    struct ResolverCount {
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
    };
    std::shared_ptr<ResolverCount> resolvers_ = std::make_shared<ResolverCount>();
};
