/*
 * Runs a job on a thread of its own behind a modal wait window and closes that window once the job
 * has finished. OnInitDialog starts the thread and a 100 ms timer, and OnTimer ends the dialog
 * with IDOK at the first tick after the thread sets done_. The job changes the title and text by
 * storing them and then sending a private message, so only the UI thread touches the controls.
 * JoinJob keeps serving those sends while it waits, so a job blocked in SendMessage cannot
 * deadlock the join.
 */
#include "ui/DialogAsyncDoing.h"

#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/ProxyModeMgr.h"
#include "ui/Language.h"
#include "ui/SkelderApp.h"

namespace {

constexpr int kPictureId = 1129;
constexpr int kTextId = 1131;
// Texts from the job thread reach the window through the UI thread.
constexpr UINT kSetTitle = WM_APP + 0x120;
constexpr UINT kSetText = WM_APP + 0x121;

const DialogTemplate kAsyncTemplate = {
    WS_CAPTION,
    180,
    62,
    L"Loading...",
    {
        {L"STATIC", L"", kPictureId, 50, 8, 80, 16, 0},
        {L"STATIC", L"", kTextId, 6, 34, 168, 20, 0},
    },
};

}  // namespace

CDialogAsyncDoing::CDialogAsyncDoing(CWnd* parent) : CSkinDialog(&kAsyncTemplate, parent) { closeBox_ = 0; }

CDialogAsyncDoing::~CDialogAsyncDoing() { JoinJob(); }

void CDialogAsyncDoing::JoinJob() {
    // The thread is not joinable when it never started or has already been joined in OnTimer, so
    // the later call from the destructor does nothing.
    if (!thread_.joinable()) return;
    // The job may be sending its texts to this window meanwhile.
    uilayer::WaitServingSends([this] { return done_.load(); }, uilayer::Answering::AsksOf(thread_.get_id()));
    thread_.join();
}

BOOL CDialogAsyncDoing::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SetWindowText(title_);
    if (CWnd* text = GetDlgItem(kTextId)) text->SetWindowText(text_);
    SubclassDlgItem(kPictureId, &picture_);
    picture_.SetBackgroundColor(RGB(255, 255, 255));
    if (picture_.LoadFromResource("GIF", 225, false)) picture_.StartDrawing();
    timer_ = SetTimer(kTimerId, kTimerPeriodMs);
    if (!failThread_) {
        try {
            // done_ is set only after Run returns. The wake call makes a waiting JoinJob check
            // done_ again.
            thread_ = std::thread([this] {
                Run();
                done_ = true;
                uilayer::WakeServingWaits();
            });
        } catch (const std::system_error&) {
            done_ = true;
        }
    } else {
        done_ = true;
    }
    return TRUE;
}

void CDialogAsyncDoing::OnTimer(UINT id) {
    if (id == kTimerId && done_.load()) {
        KillTimer(kTimerId);
        timer_ = 0;
        JoinJob();
        EndDialog(IDOK);
    }
}

LRESULT CDialogAsyncDoing::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kSetTitle:
            SetWindowText(title_);
            return 0;
        case kSetText:
            if (CWnd* text = GetDlgItem(kTextId))
                text->SetWindowText(*reinterpret_cast<const std::wstring*>(lParam));
            return 0;
        // Swallowing WM_CLOSE keeps the close command from ending the dialog before the job is
        // done.
        case WM_CLOSE:
            return 0;
        case WM_DESTROY:
            picture_.StopAnimation();
            return CSkinDialog::WindowProc(message, wParam, lParam);
        default:
            return CSkinDialog::WindowProc(message, wParam, lParam);
    }
}

int CDialogAsyncDoing::Run() {
    // Run's return value is dropped by the thread lambda. Only jobResult_, read through JobResult,
    // carries the outcome.
    if (job_) jobResult_ = job_(jobData_);
    return 1;
}

void CDialogAsyncDoing::SetTitle(const std::wstring& text) {
    title_ = text;
    // Before the window exists only title_ is stored, and OnInitDialog applies it.
    if (m_hWnd) SendMessage(kSetTitle, 0, 0);
}

void CDialogAsyncDoing::SetText(const std::wstring& text) {
    text_ = text;
    if (m_hWnd) SendMessage(kSetText, 0, reinterpret_cast<LPARAM>(&text));
}

BOOL CDialogLoadDatas::OnInitDialog() {
    title_ = Utf8ToWideString(Translate("Loading datas, please wait a second..."));
    return CDialogAsyncDoing::OnInitDialog();
}

int CDialogLoadDatas::Run() {
    // An explicit window set through SetMainWindow wins. With no window at all, nothing is loaded
    // or posted.
    HWND main = mainWindow_;
    if (!main && theApp() && theApp()->m_pMainWnd) main = theApp()->m_pMainWnd->m_hWnd;
    if (!main) return 1;
    if (taskFlags_ & kTaskLoadRules) {
        SetText(Utf8ToWideString(Translate("Loading proxy mode rules...")));
        // A command-line switch skips loading the rule files, but the notify bit still posts
        // WM_LOAD_DONE.
        bool skip = theApp() && theApp()->GetCommandLineParser().GetDontLoadAndSaveProxyMode();
        if (!skip) CProxyModeMgr::GetInstance()->LoadRuleFiles(GetAppFolder().c_str(), 0);
    }
    // This is posted rather than sent, so the job thread never waits on the main window.
    if (taskFlags_ & kTaskNotify) ::PostMessage(main, WM_LOAD_DONE, 0, 0);
    return 1;
}
