// CDialogAsyncDoing: a small modal "please wait" window that runs a job on
// a thread of its own and closes itself at the first 100 ms tick after the
// job has returned. The user cannot close it (Enter, Esc and the close
// command do nothing). A job thread that cannot start counts as done, so
// the window closes at the next tick; the window joins its job thread
// before it goes, so the job never outlives the object.
//
// CDialogLoadDatas is the main window's loading step: it loads the
// proxy-mode rule files and posts WM_USER+2513 to the application's main
// window (task bits 0x10 and 0x20). UI thread, except Run and the texts.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ui/controls/PictureEx.h"
#include "ui/skin/SkinDialog.h"

constexpr UINT WM_LOAD_DONE = WM_USER + 2513;

class CDialogAsyncDoing : public CSkinDialog {
public:
    static constexpr UINT kTimerId = 3528;
    static constexpr UINT kTimerPeriodMs = 100;

    explicit CDialogAsyncDoing(CWnd* parent);
    ~CDialogAsyncDoing() override;

    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    void OnTimer(UINT id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The job, on the job thread; the base calls the job function.
    virtual int Run();
    // Both may be called from the job thread.
    void SetTitle(const std::wstring& text);
    void SetText(const std::wstring& text);
    void SetJob(std::function<int(uintptr_t)> job, uintptr_t data) {
        job_ = std::move(job);
        jobData_ = data;
    }
    int JobResult() const { return jobResult_; }
    bool IsDone() const { return done_.load(); }
    // Tests: the job thread fails to start.
    void SimulateThreadFailure() { failThread_ = true; }

protected:
    // Waits for the job thread (serving its sends meanwhile). A subclass
    // whose Run reads its own members calls it in its destructor: by the
    // time this class's destructor runs, those members are gone.
    void JoinJob();

    std::wstring title_ = L"Loading...";
    std::wstring text_;

private:
    CPictureEx picture_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::function<int(uintptr_t)> job_;
    uintptr_t jobData_ = 0;
    int jobResult_ = 0;
    UINT timer_ = 0;
    bool failThread_ = false;
};

class CDialogLoadDatas : public CDialogAsyncDoing {
public:
    static constexpr int kTaskLoadRules = 0x10;
    static constexpr int kTaskNotify = 0x20;

    explicit CDialogLoadDatas(CWnd* parent) : CDialogAsyncDoing(parent) {}
    ~CDialogLoadDatas() override { JoinJob(); }
    BOOL OnInitDialog() override;
    int Run() override;
    void SetTaskFlags(int flags) { taskFlags_ = flags; }
    void SetReloadFlag() { reload_ = true; }
    // The main window the job posts to (default: the application's).
    void SetMainWindow(HWND window) { mainWindow_ = window; }

private:
    int taskFlags_ = 255;
    bool reload_ = false;
    HWND mainWindow_ = 0;
};
