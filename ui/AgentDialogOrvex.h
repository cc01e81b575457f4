// CAgentDialogOrvex: the main window the program creates: the service's
// web page on top, the selectors and CONNECT below it, and two picture
// buttons (settings menu, account menu) along the bottom. The connection
// state shows in the button text, the status line and the tray icon only.
#pragma once

#include <memory>

#include "ui/DialogOrvexBase.h"

class CDialogMyDHtmlPage;

class CAgentDialogOrvex : public DialogOrvexBase {
public:
    CAgentDialogOrvex(CWnd* parent, IDialogOpener* opener, IConnectionControl* control = nullptr);
    ~CAgentDialogOrvex() override;

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void LayoutControls() override;
    void CreateTrafficPanel() override;
    void SetupFooter() override;
    void OnInitDone() override { SetTitleCentered(true); }
    void ShowWebPanel() override;
    void SetupStatePictures() override;
    void ShowConnectingPicture() override {}
    void ShowStatePicture(bool connected) override;

    CDialogMyDHtmlPage* WebPanel() const { return webPanel_.get(); }
    // The web panel's page address (tests: a local server).
    void SetWebPageUrl(const std::string& url) { webPageUrl_ = url; }

private:
    CBmpButton agentButtons_[5];
    CStatic agentLabels_[2];
    std::unique_ptr<CDialogMyDHtmlPage> webPanel_;
    std::string webPageUrl_;
};
