// The MFC-shaped layer: handles, posted and sent messages across threads,
// modal loops and WM_QUIT, dialog units, the show refusal, the message-box
// sink of the UI and how a box is answered when nobody can press it.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "UiTestSupport.h"
#include "ui/platform/QtMessageBoxSink.h"
#include "ui/platform/SysColors.h"

namespace {

const DialogTemplate kPlain = {
    WS_CAPTION | WS_SYSMENU, 100, 50, L"Plain", {{L"BUTTON", L"OK", IDOK, 10, 10, 40, 14, 0}}};

class CRecordingDialog : public CDialog {
public:
    CRecordingDialog() : CDialog(&kPlain, nullptr) {}
    std::vector<UINT> seen;
    bool refuseShow = false;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
        if (m >= WM_USER && m < WM_APP) seen.push_back(m);
        if (m == WM_USER + 7) return LRESULT(w * 2);
        if (m == WM_WINDOWPOSCHANGING && refuseShow)
            reinterpret_cast<WINDOWPOS*>(l)->flags &= ~SWP_SHOWWINDOW;
        return CDialog::WindowProc(m, w, l);
    }
};

// Presses the default button of any box that is up until pred(): the way
// out when the code under test leaves a box waiting, so that a failing test
// ends instead of hanging.
template <class Pred>
bool PressBoxesUntil(Pred pred) {
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->defaultButton()->click();
    });
    presser.start(10);
    return SpinUntil(pred);
}

struct BoxAnswer {
    uint32_t type;
    int dismissed;  // the answer of the box closed without a button
};
const BoxAnswer kDismissals[] = {
    {platform::MB_OK, platform::IDOK},
    {platform::MB_OKCANCEL, platform::IDCANCEL},
    {platform::MB_YESNO, platform::IDNO},
    {platform::MB_YESNOCANCEL, platform::IDCANCEL},
    {platform::MB_RETRYCANCEL, platform::IDCANCEL},
    {platform::MB_ABORTRETRYIGNORE, platform::IDABORT},
};

}  // namespace

TEST(Layer, HandlesAreNeverReusedAndPostsToDeadWindowsFail) {
    HWND first;
    {
        CRecordingDialog d;
        ASSERT_TRUE(d.Create());
        first = d.m_hWnd;
        EXPECT_TRUE(IsWindow(first));
        EXPECT_TRUE(PostMessage(first, WM_USER + 1, 0, 0));
        SpinUntil([&] { return !d.seen.empty(); });
        EXPECT_EQ(d.seen, std::vector<UINT>{WM_USER + 1});
    }
    EXPECT_FALSE(IsWindow(first));
    EXPECT_FALSE(PostMessage(first, WM_USER + 1, 0, 0));
    EXPECT_EQ(SendMessage(first, WM_USER + 7, 4, 0), 0);
    CRecordingDialog second;
    ASSERT_TRUE(second.Create());
    EXPECT_NE(second.m_hWnd, first);
    EXPECT_GT(second.m_hWnd, first);
}

TEST(Layer, WorkerSendBlocksUntilTheUiThreadRanItOrTheWindowDies) {
    auto d = std::make_unique<CRecordingDialog>();
    ASSERT_TRUE(d->Create());
    HWND h = d->m_hWnd;
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = SendMessage(h, WM_USER + 7, 21, 0);
        done = true;
    });
    // The UI thread waits for the worker and runs its send meanwhile.
    EXPECT_TRUE(uilayer::WaitServingSends([&] { return done.load(); }, 5000));
    worker.join();
    EXPECT_EQ(result.load(), 42);

    // A send to a window that dies before the UI thread gets to it gives 0.
    done = false;
    result = -1;
    std::thread late([&] {
        result = SendMessage(h, WM_USER + 7, 21, 0);
        done = true;
    });
    while (!done) {
        // Destroy the window while the send waits in the queue.
        if (d) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            d.reset();
        }
        QApplication::processEvents();
    }
    late.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Layer, QuitEndsTheRunningModalLoopsButNotLaterOnes) {
    CRecordingDialog outer, inner, later;
    int innerResult = 0, laterResult = 0;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            EXPECT_EQ(uilayer::ModalLoopDepth(), 2);
            PostQuitMessage(0);
        });
        innerResult = inner.DoModal();
    });
    int outerResult = outer.DoModal();
    EXPECT_EQ(innerResult, -1);
    EXPECT_EQ(outerResult, -1);
    EXPECT_EQ(uilayer::ModalLoopDepth(), 0);
    QTimer::singleShot(0, [&] { later.EndDialog(IDOK); });
    laterResult = later.DoModal();
    EXPECT_EQ(laterResult, IDOK);
}

TEST(Layer, DialogUnitsAndClientSize) {
    EXPECT_EQ(DluToPixelsX(4), 6);
    EXPECT_EQ(DluToPixelsY(8), 13);
    EXPECT_EQ(DluToPixelsX(100), 150);
    EXPECT_EQ(DluToPixelsY(50), 81);
    CRecordingDialog d;
    ASSERT_TRUE(d.Create());
    CRect client;
    d.GetClientRect(&client);
    EXPECT_EQ(client, CRect(0, 0, 150, 81));
    CWnd* ok = d.GetDlgItem(IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetWidget()->geometry(), QRect(15, 16, 60, 23));
}

TEST(Layer, AWindowMayRefuseToBeShown) {
    CRecordingDialog d;
    d.refuseShow = true;
    ASSERT_TRUE(d.Create());
    EXPECT_FALSE(d.IsWindowVisible());
    d.refuseShow = false;
    d.ShowWindow(SW_SHOW);
    EXPECT_TRUE(d.IsWindowVisible());
}

TEST(Layer, SystemColoursAreOneFixedTable) {
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(240, 240, 240));
    EXPECT_EQ(GetSysColor(COLOR_GRAYTEXT), RGB(109, 109, 109));
    EXPECT_EQ(GetSystemMetrics(SM_CYDLGFRAME), 3);
}

TEST(Layer, AWorkersMessageBoxShowsOnTheUiThread) {
    CQtMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    std::atomic<bool> done{false};
    std::atomic<int> answer{0};
    std::thread::id shownOn;
    std::thread worker([&] {
        answer = platform::ShowPlatformMessageBox(L"Disk full", L"Larkmoor", platform::MB_YESNO);
        done = true;
    });
    // Press "No" on the box once it is up (the box runs its own loop).
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shownOn = std::this_thread::get_id();
        EXPECT_EQ(box->text(), QString("Disk full"));
        box->button(QMessageBox::No)->click();
    });
    presser.start(10);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(shownOn, std::this_thread::get_id());
    EXPECT_EQ(answer.load(), platform::IDNO);
}

// Exit, --quitall and the end signals stop the connect and wait for its
// worker on the UI thread, without going back to the loop: a box the worker
// asks for meanwhile could never show, and the worker never end.
TEST(Layer, AWaitForAWorkerAnswersTheBoxItAsksForAsClosed) {
    CQtMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    for (const BoxAnswer& row : kDismissals) {
        SCOPED_TRACE(row.type);
        std::atomic<bool> done{false};
        std::atomic<int> answer{0};
        std::thread worker([&] {
            answer = platform::ShowPlatformMessageBox(L"Stopping", L"Larkmoor", row.type);
            done = true;
            uilayer::WakeServingWaits();
        });
        EXPECT_TRUE(uilayer::WaitServingSends([&] { return done.load(); }, 10000));
        PressBoxesUntil([&] { return done.load(); });
        worker.join();
        EXPECT_EQ(answer.load(), row.dismissed);
    }
    // Nothing shows afterwards.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The case of a signal that arrives while the worker's box shows: its Exit
// runs inside the box's loop and waits for the worker there, where the box
// takes no click. A wait that does not block (its worker already ended)
// leaves the box to the person.
TEST(Layer, AWaitInsideAShowingWorkersBoxAnswersAndClosesIt) {
    CQtMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    std::atomic<bool> done{false};
    std::atomic<int> answer{0};
    std::thread worker([&] {
        answer = platform::ShowPlatformMessageBox(L"Basic routing information is missing!", L"Larkmoor",
                                                  platform::MB_OKCANCEL);
        done = true;
        uilayer::WakeServingWaits();
    });
    bool waited = false, served = false, keptByAnEndedWait = false;
    QTimer exitCommand;
    QObject::connect(&exitCommand, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (waited) {
            if (!done) box->defaultButton()->click();  // the way out of a failed wait
            return;
        }
        waited = true;
        uilayer::WaitServingSends([] { return true; });
        keptByAnEndedWait = !done;
        served = uilayer::WaitServingSends([&] { return done.load(); }, 10000);
    });
    exitCommand.start(10);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(keptByAnEndedWait);
    EXPECT_TRUE(served);
    EXPECT_EQ(answer.load(), platform::IDCANCEL);
    EXPECT_TRUE(SpinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
}

// A quit ends a box's loop as it ends a dialog's: the box counts as closed.
TEST(Layer, QuitEndsAShowingBoxAsClosed) {
    for (const BoxAnswer& row : kDismissals) {
        SCOPED_TRACE(row.type);
        QTimer::singleShot(0, [] { PostQuitMessage(0); });
        // The way out when the quit does not reach the box.
        QTimer presser;
        presser.setSingleShot(true);
        QObject::connect(&presser, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->defaultButton()->click();
        });
        presser.start(3000);
        EXPECT_EQ(CQtMessageBoxSink::ShowOnUiThread(L"Ending", L"Larkmoor", row.type), row.dismissed);
    }
}
