// The node test window and its log controls.
//
// CTestingCurrentNodeDlg runs the node testers for its node list on a test
// thread of its own and shows their lines, prefixed with the time and
// coloured by level, in its log. The test thread owns nothing of the window:
// it gets a copy of the node list and the mode, and its lines go through a
// queue shared with the window (std::shared_ptr) plus a post to the window's
// handle. Every test has a generation number; lines of an older generation
// are dropped, so after StopTest(terminate) nothing of the old test reaches
// the log. StopTest(terminate) cancels the running tester (its socket is
// shut down) and does not wait; the abandoned thread is joined later, when
// the next test starts or the window is destroyed. Nodes belong to the node
// manager. UI thread only, except the test thread's own part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/platform/ListControls.h"
#include "ui/skin/SkinDialog.h"

class CNodeInfo;

constexpr UINT WM_TEST_LINES = WM_USER + 2340;

// A rich edit that appends coloured text in 11-point Arial and keeps the end
// in view.
class CAutoRichEditCtrl : public CRichEditCtrl {
public:
    void Init();
    // Dropped when the window is gone.
    void AppendText(const std::wstring& text, COLORREF color);
};

class CTestingLogRichedit : public CAutoRichEditCtrl {
public:
    void Setup() { Init(); }
    void SetTimePrefix(int flag) { timePrefix_ = flag; }
    void AppendLine(const std::wstring& text, int level);
    void AppendUtf8Line(const char* text, int level);

private:
    int timePrefix_ = 0;
};

class CTestingCurrentNodeDlg : public CSkinDialog {
public:
    explicit CTestingCurrentNodeDlg(CWnd* parent);
    ~CTestingCurrentNodeDlg() override;

    std::vector<CNodeInfo*>& GetNodeList() { return nodes_; }
    // mode: 0 TCP, 1 UDP, 2 TCP then UDP. 1 started, 0 failed.
    int StartTest(int mode, int clearLog);
    void StopTest(int terminate);
    void SetVisible(int command);
    int IsShown() const { return shown_; }
    void PlaceBeside(CWnd* other);
    CTestingLogRichedit& GetLog() { return log_; }
    int GetTestMode() const { return mode_; }
    // Whether the current test's thread is still running.
    bool IsTestRunning() const;

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnOK() override {}
    void OnCancel() override { SetVisible(SW_HIDE); }

    struct Run;  // one test thread and what it shares with the window
    struct Queue;

private:
    void DrainLines();
    void ReapFinished();

    std::vector<CNodeInfo*> nodes_;
    int shown_ = 0;
    int mode_ = 0;
    unsigned generation_ = 0;
    CTestingLogRichedit log_;
    std::shared_ptr<Queue> queue_;
    std::unique_ptr<Run> current_;
    std::vector<std::unique_ptr<Run>> abandoned_;
};

// The testers' callback: user is the test's run, not the window.
void OnTesterOutput(void* user, const std::wstring& text, int level);
