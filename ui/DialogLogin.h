// CDialogLogin: the first window. It asks for the service account's e-mail
// address and password (filled in from the settings when remembered, and
// sent at once with autologin) and logs in on its worker through the
// service-API agent, which fills the node manager. It ends with OK only
// when the account has at least one node.
//
// Cancel works at any time: a running login's transfer is aborted and its
// worker joined before the window closes. The settings keep the password
// only while "Remember me" is on.
#pragma once

#include <string>

#include "ui/DialogMirelockBase.h"
#include "ui/controls/HyperLink.h"
#include "ui/controls/PictureEx.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinCheckBox.h"

constexpr UINT WM_LOGIN_DONE = WM_USER + 1004;

class CHTTPSkelder;

class CDialogLogin : public CDialogMirelockBase {
public:
    enum {
        IDC_USERNAME = 1111,
        IDC_PASSWORD = 1118,
        IDC_REMEMBER = 1112,
        IDC_GROUP = 1000,
        IDC_USER_ICON = 1121,
        IDC_PASSWORD_ICON = 1123,
        IDC_REGISTER = 1172,
        IDC_RECHARGE = 1173,
        IDC_FORGOT = 1174,
        IDC_LOGO = 1194,
    };

    explicit CDialogLogin(CWnd* parent = nullptr);
    ~CDialogLogin() override;

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void EnableControls(bool enable) override;
    int WorkerBody() override;

    // The agent the login goes through (tests: their own; default the
    // service-API agent).
    void SetAgent(CHTTPSkelder* agent) { agent_ = agent; }

    std::wstring m_password;
    std::wstring m_userName;
    int m_remember = 0;

private:
    CHTTPSkelder* Agent();

    CSkinCheckBox rememberBox_;
    CSkinEdit userEdit_;
    CSkinEdit passwordEdit_;
    CSkinButton loginButton_;
    CHyperLink registerLink_;
    CHyperLink rechargeLink_;
    CHyperLink forgotLink_;
    CPictureEx logo_;
    CPictureEx userIcon_;
    CPictureEx passwordIcon_;
    CHTTPSkelder* agent_ = nullptr;
};

// The address of the service's link redirector for `pathAndQuery`.
std::wstring ServiceLinkUrl(const char* pathAndQuery);
