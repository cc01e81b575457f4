// CDialogMirelockBase: the base of the windows that do long work (login
// and main window). It adds a status line (the read-only edit 1071 docked
// along the bottom), one worker thread with hooks before and after the
// work, and a deferred initialisation (WM_USER+1012 posted from
// OnInitDialog runs the post-init hooks once the window is up). The window
// and its controls are painted on white.
//
// Worker rules: StartWorker refuses (false) while a body still runs; the
// window never kills its worker. StopWorker(true) asks the body to stop
// (IsStopRequested) and joins it, running the worker's status sends while
// it waits, so a worker that reports cannot deadlock the window; the
// window does this when it is destroyed. SetStatusText may be called from
// the worker: it is sent to the UI thread and the worker waits until the
// line shows it. Every status text also goes to stderr as "status: TEXT"
// (platform/text/MessageLines.h) when it is set, so that a start nobody watches
// (no display) can be followed.
#pragma once

#include <atomic>
#include <thread>

#include "ui/controls/SkinEdit.h"
#include "ui/skin/SkinDialog.h"

constexpr UINT WM_POSTINIT = WM_USER + 1012;
constexpr int IDC_STATUS_LINE = 1071;

class CDialogMirelockBase : public CSkinDialog {
public:
    CDialogMirelockBase(const DialogTemplate* dialogTemplate, CWnd* parent);
    ~CDialogMirelockBase() override;

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnCtlColor(COLORREF* brush) override;
    bool OnEraseBkgnd(CDC& dc) override;

    virtual void LayoutControls();
    virtual void OnAutoPostInit() {}
    virtual void OnPostInitLoad() {}
    virtual void EnableControls(bool) {}
    // The work; an override ends with the base body (OnWorkerDone).
    virtual int WorkerBody() { return OnWorkerDone(); }
    virtual bool StartWorker();
    virtual void OnBeforeWorker() {}
    virtual void OnAfterWorker() {}
    virtual bool StopWorker(bool terminate);
    // Prints the text, then shows it.
    virtual void SetStatusText(const std::wstring& text);
    void SetStatusTextUtf8(const char* text);

    int OnWorkerDone();
    int GetStatusHeight() const;
    bool IsWorkerRunning() const { return workerRunning_.load(); }
    bool IsStopRequested() const { return stopRequested_.load(); }
    std::wstring GetStatusText() const { return statusEdit_.GetWindowText(); }

protected:
    // The two halves of SetStatusText, for a window that hands the line to
    // its own thread: the stderr line, and the line itself (sent).
    static void PrintStatusText(const std::wstring& text);
    void ShowStatusText(const std::wstring& text);

    int autoPostInit_ = 0;
    int workerAction_ = -1;
    CSkinEdit statusEdit_;
    QImage icon_;

private:
    void JoinWorker();
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopRequested_{false};
};
