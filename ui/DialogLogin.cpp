/*
 * Logs the user in and fills the node list before the main window opens. OnInitDialog loads any
 * remembered account from CSettings and may start the login at once. OnOK checks the fields, saves
 * the account, disables the controls and hands the account to the agent before starting the
 * worker. WorkerBody fetches the proxy list and posts either WM_LOGIN_DONE, which ends the dialog
 * with IDOK, or kEnableControls so the user can retry. Cancel and the destructor abort the
 * transfer before stopping the worker, then clear the abort flag again.
 */
#include "ui/DialogLogin.h"

#include <QLineEdit>
#include <cstdio>

#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"
#include "ui/Language.h"
#include "ui/StartupServices.h"

namespace {

// The worker re-enables the controls through the UI thread.
constexpr UINT kEnableControls = WM_APP + 0x110;

const DialogTemplate kLoginTemplate = {
    WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
    193,
    231,
    L"Log in",
    {
        {L"BUTTON", L"Log in", CDialogLogin::IDC_GROUP, 0, 93, 193, 82, BS_GROUPBOX},
        {L"EDIT", L"", CDialogLogin::IDC_USERNAME, 36, 108, 138, 14, WS_TABSTOP},
        {L"EDIT", L"", CDialogLogin::IDC_PASSWORD, 36, 132, 138, 14, WS_TABSTOP | ES_PASSWORD},
        {L"BUTTON", L"Remember me", CDialogLogin::IDC_REMEMBER, 36, 154, 79, 10,
         BS_AUTOCHECKBOX | WS_TABSTOP},
        {L"BUTTON", L"Login", IDOK, 36, 181, 138, 17, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {L"STATIC", L"", CDialogLogin::IDC_USER_ICON, 20, 110, 13, 9, 0},
        {L"STATIC", L"", CDialogLogin::IDC_PASSWORD_ICON, 20, 134, 13, 9, 0},
        {L"EDIT", L"", IDC_STATUS_LINE, 0, 217, 193, 14, ES_READONLY},
        {L"STATIC", L"", CDialogLogin::IDC_REGISTER, 33, 203, 40, 10, SS_NOTIFY},
        {L"STATIC", L"", CDialogLogin::IDC_RECHARGE, 77, 203, 40, 10, SS_NOTIFY},
        {L"STATIC", L"", CDialogLogin::IDC_FORGOT, 122, 203, 60, 10, SS_NOTIFY},
        {L"STATIC", L"", CDialogLogin::IDC_LOGO, 41, 5, 100, 86, 0},
    },
};

std::wstring Tr(const char* msgid) { return Utf8ToWideString(Translate(msgid)); }

// For a single %s the buffer always suffices: the result is the format minus its two-character
// "%s" plus the argument. For example, "Login failed: %s" is 16 characters and "timeout" is 7, so
// the buffer holds 24 while the result needs 22.
std::string Format(const char* format, const std::string& a) {
    std::vector<char> buffer(strlen(format) + a.size() + 1);
    std::snprintf(buffer.data(), buffer.size(), format, a.c_str());
    return buffer.data();
}

}  // namespace

// The host comes from the deployment settings and the path is appended verbatim, e.g. host +
// "/url.php?id=2".
std::wstring ServiceLinkUrl(const char* pathAndQuery) {
    return Utf8ToWideString(CDeployment::GetInstance().Get("ui_link_host") + pathAndQuery);
}

CDialogLogin::CDialogLogin(CWnd* parent) : CDialogMirelockBase(&kLoginTemplate, parent) {}

CDialogLogin::~CDialogLogin() {
    // The transfer first, so that joining the worker does not wait for it.
    if (IsWorkerRunning()) Agent()->Abort();
    StopWorker(true);
    Agent()->ResetAbort();
}

// agent_ overrides the process-wide agent when it is set, otherwise the singleton is used.
CHTTPSkelder* CDialogLogin::Agent() { return agent_ ? agent_ : CAgentQelAPI::GetInstance(); }

BOOL CDialogLogin::OnInitDialog() {
    CDialogMirelockBase::OnInitDialog();
    SubclassDlgItem(IDC_USERNAME, &userEdit_);
    SubclassDlgItem(IDC_PASSWORD, &passwordEdit_);
    SubclassDlgItem(IDC_REMEMBER, &rememberBox_);
    SubclassDlgItem(IDOK, &loginButton_);
    SubclassDlgItem(IDC_USER_ICON, &userIcon_);
    SubclassDlgItem(IDC_PASSWORD_ICON, &passwordIcon_);
    SubclassDlgItem(IDC_LOGO, &logo_);

    std::string title = Translate("%s %s");
    std::string soft = WideToUtf8String(DefaultStartupServices().GetSoftName());
    char buffer[512];
    // The translated format takes two strings, the product name and then the fixed "2.3". snprintf
    // truncates anything beyond 512 bytes.
    std::snprintf(buffer, sizeof buffer, title.c_str(), soft.c_str(), "2.3");
    SetWindowText(Utf8ToWideString(buffer));

    if (CWnd* group = GetDlgItem(IDC_GROUP)) group->SetWindowText(Tr("Log in"));
    rememberBox_.SetWindowText(Tr("Remember me"));
    loginButton_.SetWindowText(Tr("Log in"));

    userIcon_.SetBackgroundColor(RGB(255, 255, 255));
    userIcon_.LoadFromBitmapResource(243, true);
    passwordIcon_.SetBackgroundColor(RGB(255, 255, 255));
    passwordIcon_.LoadFromBitmapResource(244, true);

    if (QWidget* w = logo_.GetWidget()) {
        // The logo becomes a square whose side is the smaller of its width and height, centred
        // horizontally at its original y. For example, a client width of 300 and s = 86 give x =
        // 107.
        int s = std::min(w->width(), w->height());
        CRect client;
        GetClientRect(&client);
        logo_.SetPaintRect(CRect(0, 0, s, s));
        logo_.SetBackgroundColor(RGB(255, 255, 255));
        logo_.LoadFromBitmapResource(233, true);
        logo_.MoveWindow((client.Width() - s) / 2, w->y(), s, s);
    }

    if (auto* edit = qobject_cast<QLineEdit*>(userEdit_.GetWidget()))
        edit->setPlaceholderText(QString::fromUtf8(Translate("Enter your username")));
    if (auto* edit = qobject_cast<QLineEdit*>(passwordEdit_.GetWidget()))
        edit->setPlaceholderText(QString::fromUtf8(Translate("Enter your password")));

    struct {
        CHyperLink* link;
        int id;
        const char* text;
        const char* path;
    } links[] = {{&registerLink_, IDC_REGISTER, "Register", "/url.php?id=2"},
                 {&rechargeLink_, IDC_RECHARGE, "Recharge", "/url.php?id=5"},
                 {&forgotLink_, IDC_FORGOT, "Forgot password?", "/url.php?id=3"}};
    for (auto& l : links) {
        if (CWnd* item = GetDlgItem(l.id)) item->SetWindowText(Tr(l.text));
        SubclassDlgItem(l.id, l.link);
        l.link->SetBackgroundColour(RGB(255, 255, 255));
        l.link->SetLinkText(Tr(l.text));
        l.link->SetURL(ServiceLinkUrl(l.path));
        l.link->ShowWindow(SW_HIDE);
        l.link->ShowWindow(SW_SHOW);
    }

    CSettings& settings = CSettings::GetInstance();
    // Stored values load only when remembering is on. An empty stored name or password leaves the
    // member's current value in place.
    if (settings.rememberuser) {
        m_remember = 1;
        if (!settings.username.empty()) m_userName = settings.username;
        if (!settings.password.empty()) m_password = settings.password;
    }
    userEdit_.SetWindowText(m_userName);
    passwordEdit_.SetWindowText(m_password);
    rememberBox_.SetCheck(m_remember);

    // Auto-login needs remembering on and both values stored. OnOK then runs during
    // initialisation, so the worker may start before the dialog is shown.
    if (settings.autologin && settings.rememberuser && !settings.username.empty() &&
        !settings.password.empty())
        OnOK();
    SetTitleCentered(true);
    return TRUE;
}

void CDialogLogin::OnOK() {
    m_userName = userEdit_.GetWindowText();
    m_password = passwordEdit_.GetWindowText();
    m_remember = rememberBox_.GetCheck();
    // These checks return before the controls are disabled, so the user can correct the input and
    // press Login again.
    if (m_userName.empty()) {
        ShowMessageBox(Translate("Input username please!"), platform::MB_OK);
        return;
    }
    if (m_password.empty()) {
        ShowMessageBox(Translate("Input password please!"), platform::MB_OK);
        return;
    }
    EnableControls(false);
    CSettings& settings = CSettings::GetInstance();
    // The account is written to settings before the request, whatever its outcome.
    settings.SetAccount(m_remember != 0, m_userName.c_str(), m_password.c_str());
    settings.Save();
    // Clears an abort left by an earlier cancel; otherwise the new request would be cut short.
    Agent()->ResetAbort();
    Agent()->SetAccount(m_userName, m_password);
    StartWorker();
}

void CDialogLogin::OnCancel() {
    if (IsWorkerRunning()) Agent()->Abort();
    StopWorker(true);
    Agent()->ResetAbort();
    EndDialog(IDCANCEL);
}

LRESULT CDialogLogin::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LOGIN_DONE) {
        EndDialog(IDOK);
        return 1;
    }
    // The worker posts this instead of touching the controls from its own thread.
    if (message == kEnableControls) {
        EnableControls(wParam != 0);
        return 0;
    }
    return CDialogMirelockBase::WindowProc(message, wParam, lParam);
}

void CDialogLogin::EnableControls(bool enable) {
    CDialogMirelockBase::EnableControls(enable);
    userEdit_.EnableWindow(enable);
    passwordEdit_.EnableWindow(enable);
    rememberBox_.EnableWindow(enable);
    loginButton_.EnableWindow(enable);
}

int CDialogLogin::WorkerBody() {
    // The second status replaces the first at once.
    SetStatusTextUtf8(Translate("Please wait while logging in..."));
    SetStatusTextUtf8(Translate("Getting proxy list..."));
    CHTTPSkelder* agent = Agent();
    bool ok = agent->GetProxyList();
    // After a stop request the worker sets no status and posts nothing, since the dialog is
    // closing.
    if (IsStopRequested()) return OnWorkerDone();
    if (!ok) {
        std::string text = Format(Translate("Login failed: %s"), agent->GetLastErrorText());
        SetStatusTextUtf8(text.c_str());
        PostMessage(kEnableControls, 1, 0);
    } else if (CNodeMgr::GetInstance()->GetNodeCount() == 0) {
        SetStatusTextUtf8(Translate("You have not purchased any packages yet."));
        PostMessage(kEnableControls, 1, 0);
    } else {
        SetStatusTextUtf8(Translate("Ready!"));
        PostMessage(WM_LOGIN_DONE, 0, 0);
    }
    // Every path that gets past the fetch ends in OnWorkerDone.
    return OnWorkerDone();
}
