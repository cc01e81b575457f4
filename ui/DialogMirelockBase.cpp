#include "ui/DialogMirelockBase.h"

#include <QLineEdit>
#include <QWidget>
#include <cstdio>

#include "foundation/TextHelpers.h"
#include "platform/text/MessageLines.h"
#include "ui/Language.h"
#include "ui/StartupServices.h"
#include "ui/platform/Resources.h"

namespace {
// Sets the status line on the UI thread; lParam points at the text.
constexpr UINT kSetStatus = WM_APP + 0x102;
}  // namespace

CDialogMirelockBase::CDialogMirelockBase(const DialogTemplate* dialogTemplate, CWnd* parent)
    : CSkinDialog(dialogTemplate, parent), icon_(LoadIconResource(kProgramIconId)) {}

CDialogMirelockBase::~CDialogMirelockBase() { StopWorker(true); }

BOOL CDialogMirelockBase::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(IDC_STATUS_LINE, &statusEdit_);
    // Disabling the focused control (every connect and disconnect does)
    // moves the focus on, and a focused edit draws itself on white instead
    // of the skin's read-only background: the line only shows text, so it
    // never takes the focus and keeps that background all the time.
    if (QWidget* edit = statusEdit_.GetWidget()) edit->setFocusPolicy(Qt::NoFocus);
    // The same icon the application gives every box that has no window of
    // its own; the small one is what the skin's title bar draws.
    SetIcon(icon_, TRUE);
    SetIcon(LoadIconResource(kProgramIconId, 16), FALSE);
    SetWindowText(DefaultStartupServices().GetSoftName());
    SetStatusTextUtf8(Translate("Ready!"));
    PostMessage(WM_POSTINIT, 0, 0);
    LayoutControls();
    return TRUE;
}

LRESULT CDialogMirelockBase::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_POSTINIT:
            if (autoPostInit_ || wParam) OnAutoPostInit();
            OnPostInitLoad();
            return 1;
        case kSetStatus: {
            const std::wstring* text = reinterpret_cast<const std::wstring*>(lParam);
            statusEdit_.SetWindowText(*text);
            statusEdit_.SetSel(-1, -1);
            return 0;
        }
        case WM_WINDOWPOSCHANGED: {
            LRESULT r = CSkinDialog::WindowProc(message, wParam, lParam);
            LayoutControls();
            return r;
        }
        case WM_DESTROY:
            StopWorker(true);
            return CSkinDialog::WindowProc(message, wParam, lParam);
        default:
            return CSkinDialog::WindowProc(message, wParam, lParam);
    }
}

bool CDialogMirelockBase::OnCtlColor(COLORREF* brush) {
    *brush = RGB(255, 255, 255);
    return true;
}

bool CDialogMirelockBase::OnEraseBkgnd(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, RGB(255, 255, 255));
    return true;
}

void CDialogMirelockBase::LayoutControls() {
    QWidget* edit = statusEdit_.GetWidget();
    if (!edit) return;
    CRect client;
    GetClientRect(&client);
    int h = edit->height();
    statusEdit_.MoveWindow(0, client.bottom - h, client.right, h, TRUE);
}

int CDialogMirelockBase::GetStatusHeight() const {
    QWidget* edit = statusEdit_.GetWidget();
    return edit ? edit->height() : 24;
}

void CDialogMirelockBase::SetStatusText(const std::wstring& text) {
    PrintStatusText(text);
    ShowStatusText(text);
}

void CDialogMirelockBase::PrintStatusText(const std::wstring& text) {
    platform::PrintMessageLine(stderr, platform::MessageLine::kStatus, text);
}

void CDialogMirelockBase::ShowStatusText(const std::wstring& text) {
    // Sent, not posted: the caller (often the worker) goes on only once the
    // line shows the text.
    SendMessage(kSetStatus, 0, reinterpret_cast<LPARAM>(&text));
}

void CDialogMirelockBase::SetStatusTextUtf8(const char* text) {
    wchar_t* wide = Utf8ToWideAlloc(text);
    if (wide) SetStatusText(wide);
    delete[] wide;
}

int CDialogMirelockBase::OnWorkerDone() {
    OnAfterWorker();
    StopWorker(false);
    return 1;
}

void CDialogMirelockBase::JoinWorker() {
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) return;
    if (uilayer::IsUiThread())
        uilayer::WaitServingSends([this] { return !workerRunning_.load(); },
                                  uilayer::Answering::AsksOf(worker_.get_id()));
    worker_.join();
}

bool CDialogMirelockBase::StartWorker() {
    if (workerRunning_.load()) return false;
    JoinWorker();
    stopRequested_ = false;
    OnBeforeWorker();
    workerRunning_ = true;
    try {
        worker_ = std::thread([this] {
            WorkerBody();
            workerRunning_ = false;
            uilayer::WakeServingWaits();
        });
    } catch (const std::system_error&) {
        workerRunning_ = false;
        return false;
    }
    return true;
}

bool CDialogMirelockBase::StopWorker(bool terminate) {
    if (!worker_.joinable()) return false;
    if (worker_.get_id() == std::this_thread::get_id())
        return true;  // the body's own last step: the thread is ending
    if (terminate) {
        stopRequested_ = true;
        JoinWorker();
        return true;
    }
    if (!workerRunning_.load()) JoinWorker();
    return true;
}
