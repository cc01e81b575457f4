/*
 * Runs node tests on one worker thread per test and feeds their lines into the window's log.
 * StartTest copies the node list into a Run and starts its Body on a thread. The testers' output
 * goes through OnTesterOutput into the shared Queue, tagged with the run's generation, and a
 * WM_TEST_LINES post wakes the window. WindowProc drains the queue on the UI thread and keeps only
 * lines of the current generation. Stopped runs wait in abandoned_ until ReapFinished or the
 * destructor joins them.
 */
#include "ui/TestingCurrentNodeDlg.h"

#include <QApplication>
#include <QScreen>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "relay/testers/S45ClientTesting.h"
#include "relay/testers/SSRClientTesting.h"
#include "ui/Language.h"
#include "ui/NodeTestLayout.h"

struct CTestingCurrentNodeDlg::Queue {
    struct Line {
        unsigned generation;
        std::wstring text;
        int level;
    };
    std::mutex lock;
    std::deque<Line> lines;
};

struct CTestingCurrentNodeDlg::Run {
    std::vector<CNodeInfo*> nodes;
    int mode = 0;
    unsigned generation = 0;
    HWND window = 0;
    std::shared_ptr<Queue> queue;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::mutex testerLock;
    CTestingBase* tester = nullptr;  // guarded by testerLock
    std::thread thread;

    void Cancel() {
        // Cancel and RunTester take the same lock, so a tester is either registered before the
        // flag is set (and gets cancelled) or sees the flag and never starts.
        std::lock_guard<std::mutex> hold(testerLock);
        cancelled.store(true);
        if (tester) tester->Cancel();
    }

    void Emit(const std::wstring& text, int level) {
        // Once cancelled, a run queues nothing more and posts nothing more.
        if (cancelled.load()) return;
        {
            std::lock_guard<std::mutex> hold(queue->lock);
            queue->lines.push_back({generation, text, level});
        }
        ::PostMessage(window, WM_TEST_LINES, 0, 0);
    }

    template <class Tester>
    void RunTester(CNodeInfo* node, bool tcp, bool udp) {
        // The tester lives on this thread's stack. Its address is published only while it exists
        // and is cleared under the lock before it is destroyed, so Cancel never reaches a
        // destroyed tester.
        Tester t(&OnTesterOutput, this, 1);
        {
            std::lock_guard<std::mutex> hold(testerLock);
            if (cancelled.load()) return;
            tester = &t;
        }
        if (tcp && !cancelled.load()) t.Test(node, 0);
        if (udp && !cancelled.load()) t.Test(node, 1);
        std::lock_guard<std::mutex> hold(testerLock);
        tester = nullptr;
    }

    void Body() {
        for (CNodeInfo* node : nodes) {
            if (cancelled.load()) break;
            int type = node->GetSettings().type;
            // Mode 0 gives TCP only, mode 1 UDP only, and mode 2 both, TCP first.
            bool tcp = mode == 0 || mode == 2, udp = mode == 1 || mode == 2;
            // Node types other than 6, 4 and 5 are skipped without any line in the log.
            if (type == 6) {
                RunTester<CSSRClientTesting>(node, tcp, udp);
            } else if (type == 4) {
                // A type 4 node in UDP mode gets a level-1 notice instead of a test; in modes 0
                // and 2 it gets TCP only.
                if (mode == 1)
                    Emit(Utf8ToWideString(Translate("SOCKS 4 do not support UDP.")), 1);
                else
                    RunTester<CS45ClientTesting>(node, true, false);
            } else if (type == 5) {
                RunTester<CS45ClientTesting>(node, tcp, udp);
            }
        }
        // Set also after a cancel breaks the loop; IsTestRunning and ReapFinished rely on it.
        finished.store(true);
    }
};

void OnTesterOutput(void* user, const std::wstring& text, int level) {
    if (auto* run = static_cast<CTestingCurrentNodeDlg::Run*>(user)) run->Emit(text, level);
}

// ---- log controls -----------------------------------------------------------

void CAutoRichEditCtrl::Init() {
    SetTextFont(L"Arial", 11);
    if (auto* t = qobject_cast<QTextEdit*>(GetWidget())) {
        t->setReadOnly(true);
        t->document()->setDocumentMargin(7);  // about 100 twips
    }
}

void CAutoRichEditCtrl::AppendText(const std::wstring& text, COLORREF color) {
    // Without a widget, the text is dropped.
    if (!GetWidget()) return;
    AppendColored(text, color);
}

void CTestingLogRichedit::AppendLine(const std::wstring& text, int level) {
    if (timePrefix_) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        AppendText(TestTimePrefix(local), RGB(0, 0, 0));
    }
    AppendText(text, TestLevelColor(level));
    AppendText(L"\r\n", RGB(0, 0, 0));
}

void CTestingLogRichedit::AppendUtf8Line(const char* text, int level) {
    if (!text) return;
    std::wstring w = Utf8ToWideString(text);
    // A non-empty input that widens to nothing is skipped. An empty input still appends an empty
    // line (with its time prefix).
    if (w.empty() && *text) return;
    AppendLine(w, level);
}

// ---- window -----------------------------------------------------------------

namespace {
const DialogTemplate& TestTemplate() {
    // Runs on every call; only the template itself is built once.
    RegisterListControlClasses();
    static const DialogTemplate t{WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
                                  260,
                                  300,
                                  L"Testing proxy server...",
                                  {
                                      {L"RICHEDIT50W", L"", 1164, 0, 0, 260, 300, ES_MULTILINE | ES_READONLY},
                                  }};
    return t;
}
}  // namespace

CTestingCurrentNodeDlg::CTestingCurrentNodeDlg(CWnd* parent)
    : CSkinDialog(&TestTemplate(), parent), queue_(std::make_shared<Queue>()) {}

CTestingCurrentNodeDlg::~CTestingCurrentNodeDlg() {
    // Cancels a running test, then joins every thread, including the one just moved to abandoned_,
    // so the destructor waits until each tester has returned.
    StopTest(1);
    for (auto& run : abandoned_) run->thread.join();
    nodes_.clear();
}

BOOL CTestingCurrentNodeDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SubclassDlgItem(1164, &log_);
    SetWindowText(Utf8ToWideString(Translate("Testing proxy server...")));
    log_.Setup();
    log_.SetTimePrefix(1);
    return TRUE;
}

bool CTestingCurrentNodeDlg::IsTestRunning() const { return current_ && !current_->finished.load(); }

void CTestingCurrentNodeDlg::ReapFinished() {
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = abandoned_.erase(it);
        } else {
            ++it;
        }
    }
}

int CTestingCurrentNodeDlg::StartTest(int mode, int clearLog) {
    mode_ = mode;
    StopTest(1);
    ReapFinished();
    if (clearLog) log_.SetPlainText(L"");
    auto run = std::make_unique<Run>();
    run->nodes = nodes_;
    run->mode = mode;
    // For example, with generation_ at 3 and a test running, StopTest raises it to 4 and the new
    // run gets 5, so lines still queued with 3 never reach the log.
    run->generation = ++generation_;
    run->window = m_hWnd;
    run->queue = queue_;
    try {
        Run* raw = run.get();
        // Capturing the raw pointer works because the Run is destroyed only after its thread is
        // joined, in ReapFinished or the destructor.
        run->thread = std::thread([raw] { raw->Body(); });
    } catch (const std::system_error&) {
        log_.AppendLine(Utf8ToWideString(Translate("Failed to create test thread.")), 3);
        return 0;
    }
    current_ = std::move(run);
    return 1;
}

void CTestingCurrentNodeDlg::StopTest(int terminate) {
    if (!current_) return;
    // A finished test keeps its generation, so the lines it queued but the window has not yet
    // drained still appear.
    if (terminate && !current_->finished.load()) {
        current_->Cancel();
        // Whatever it queued already belongs to a test nobody shows any more.
        ++generation_;
    }
    // Even a finished run is moved here so that its thread is joined later.
    abandoned_.push_back(std::move(current_));
}

void CTestingCurrentNodeDlg::DrainLines() {
    std::deque<Queue::Line> lines;
    {
        std::lock_guard<std::mutex> hold(queue_->lock);
        // Swapping under the lock and appending after it keeps the test thread from waiting on the
        // log.
        lines.swap(queue_->lines);
    }
    for (const Queue::Line& l : lines)
        if (l.generation == generation_) log_.AppendLine(l.text, l.level);
}

LRESULT CTestingCurrentNodeDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TEST_LINES) {
        DrainLines();
        return 0;
    }
    if (message == WM_SIZE && GetWidget() && GetClientWidget()) {
        // A sizing window: the client area follows the frame.
        FrameInsets in = GetFrameInsets();
        QWidget* frame = GetWidget();
        GetClientWidget()->setGeometry(in.left, in.top, std::max(0, frame->width() - in.left - in.right),
                                       std::max(0, frame->height() - in.top - in.bottom));
    }
    // The log fills the whole client area after each resize.
    if (message == WM_SIZE && log_.GetWidget()) {
        CRect r;
        GetClientRect(&r);
        log_.MoveWindow(0, 0, r.Width(), r.Height());
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

void CTestingCurrentNodeDlg::SetVisible(int command) {
    // Only SW_SHOW counts as shown; any other command, such as SW_SHOWNORMAL, records the window
    // as hidden.
    shown_ = command == SW_SHOW ? 1 : 0;
    ShowWindow(command);
}

void CTestingCurrentNodeDlg::PlaceBeside(CWnd* other) {
    if (!other) return;
    QScreen* screen = QApplication::primaryScreen();
    // A width of 1024 is used when there is no primary screen.
    int screenWidth = screen ? screen->geometry().width() : 1024;
    CRect o, own;
    other->GetWindowRect(&o);
    GetWindowRect(&own);
    CRect r = PlaceBesideRect(screenWidth, o, own);
    MoveWindow(r.left, r.top, r.Width(), r.Height(), TRUE);
}
