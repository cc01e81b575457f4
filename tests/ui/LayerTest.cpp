// The MFC-shaped layer: handles, posted and sent messages across threads,
// modal loops and WM_QUIT, dialog units, the show refusal, the message-box
// sink of the UI and how a box is answered when nobody can press it.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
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

// The button of a box that does not give its dismissal's answer (Cancel,
// else No, else the first); a box of OK alone has none, and gets OK.
QAbstractButton* NotTheDismissal(QMessageBox* box) {
    QMessageBox::StandardButton dismissal = box->button(QMessageBox::Cancel) ? QMessageBox::Cancel
                                            : box->button(QMessageBox::No)   ? QMessageBox::No
                                                                             : QMessageBox::Abort;
    QAbstractButton* other = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (box->standardButton(b) != dismissal) other = b;
    return other ? other : box->buttons().value(0);
}

// Once the waits under test are over, no box may be left showing: each one
// that is fails the test and is pressed on a button that is not its
// dismissal's answer, so that the test ends at once and its answer shows
// the fault too.
void PressBoxesLeftShowing(const char* when) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        ADD_FAILURE() << "a box still shows " << when << ": " << box->text().toStdString();
        NotTheDismissal(box)->click();
    }
}

// Each event round, `rounds` times, looks whether `box` went; then it
// fails the test and presses the box on a button that is not its
// dismissal's answer.
void LookWhetherTheQuitClosed(QPointer<QMessageBox> box, int rounds) {
    QMetaObject::invokeMethod(
        qApp,
        [box, rounds] {
            if (!box) return;
            if (rounds > 0) return LookWhetherTheQuitClosed(box, rounds - 1);
            ADD_FAILURE() << "the quit left the box up";
            NotTheDismissal(box)->click();
        },
        Qt::QueuedConnection);
}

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
    EXPECT_TRUE(uilayer::WaitServingSends([&] { return done.load(); },
                                          uilayer::Answering::AsksOf(worker.get_id()), 5000));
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
        const bool served = uilayer::WaitServingSends([&] { return done.load(); },
                                                      uilayer::Answering::AsksOf(worker.get_id()), 5000);
        // The way out of a failed wait: the box shows from the loop.
        QTimer presser;
        QObject::connect(&presser, &QTimer::timeout, [] { PressBoxesLeftShowing("after the wait"); });
        presser.start(10);
        SpinUntil([&] { return done.load(); });
        worker.join();
        ASSERT_TRUE(served);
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
        if (waited || !qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return;
        waited = true;
        uilayer::WaitServingSends([] { return true; }, uilayer::Answering::EveryAsk());
        keptByAnEndedWait = !done;
        served = uilayer::WaitServingSends([&] { return done.load(); }, uilayer::Answering::EveryAsk(), 5000);
        PressBoxesLeftShowing("after the end's wait");
    });
    exitCommand.start(10);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(keptByAnEndedWait);
    EXPECT_TRUE(served);
    EXPECT_EQ(answer.load(), platform::IDCANCEL);
    EXPECT_TRUE(SpinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
}

// A dialog's own wait for its worker (a window closed while its worker
// runs) answers that worker's box, not the box another worker shows
// meanwhile, and ends no loop but the answered box's: a dialog opened
// above that box runs on.
TEST(Layer, AWaitAnswersOnlyTheWorkerItWaitsFor) {
    CQtMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    std::atomic<bool> otherDone{false}, ownDone{false};
    std::atomic<int> otherAnswer{0}, ownAnswer{0};
    std::thread other([&] {
        otherAnswer = platform::ShowPlatformMessageBox(L"Another worker's", L"Larkmoor", platform::MB_YESNO);
        otherDone = true;
        uilayer::WakeServingWaits();
    });
    std::thread own;
    bool started = false, otherKept = false, ownServed = false, otherServed = false, otherHidden = false;
    bool waitsOver = false;
    int above = 0;
    CRecordingDialog dialog;
    QPointer<QMessageBox> otherBox;
    QTimer inOthersBox;
    QObject::connect(&inOthersBox, &QTimer::timeout, [&] {
        if (started || !(otherBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))) return;
        started = true;
        own = std::thread([&] {
            ownAnswer = platform::ShowPlatformMessageBox(L"Its own", L"Larkmoor", platform::MB_OKCANCEL);
            ownDone = true;
            uilayer::WakeServingWaits();
        });
        ownServed = uilayer::WaitServingSends([&] { return ownDone.load(); },
                                              uilayer::Answering::AsksOf(own.get_id()), 5000);
        otherKept = otherBox && otherBox->isVisible() && !otherDone;
        // Now a dialog above the other box, and from inside it a wait for
        // the other worker: its box hides at once, the dialog stays.
        QTimer::singleShot(0, [&] {
            otherServed = uilayer::WaitServingSends([&] { return otherDone.load(); },
                                                    uilayer::Answering::AsksOf(other.get_id()), 5000);
            otherHidden = !otherBox || !otherBox->isVisible();
            waitsOver = true;
            QTimer::singleShot(0, [&] { dialog.EndDialog(IDOK); });
        });
        above = dialog.DoModal();
    });
    inOthersBox.start(10);
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (waitsOver) PressBoxesLeftShowing("after both waits");
    });
    presser.start(10);
    const bool ended = SpinUntil([&] { return otherDone && ownDone; });
    waitsOver = true;  // the way out when the box never showed
    SpinUntil([&] { return otherDone && ownDone; });
    other.join();
    if (own.joinable()) own.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ownServed);
    EXPECT_EQ(ownAnswer.load(), platform::IDCANCEL);
    EXPECT_TRUE(otherKept) << "the wait for one worker answered another's box";
    EXPECT_TRUE(otherServed);
    EXPECT_TRUE(otherHidden);
    EXPECT_EQ(otherAnswer.load(), platform::IDNO);
    EXPECT_EQ(above, IDOK) << "the dialog above the answered box was ended";
    EXPECT_TRUE(SpinUntil([] { return QApplication::activeModalWidget() == nullptr; }));
}

// A quit ends a box's loop as it ends a dialog's: the box counts as closed.
// Once the quit is handled and the loop had a few rounds to return, a box
// still up is pressed on a button that is not its dismissal's answer (the
// box of OK alone has no such button: that row fails on the box left up).
TEST(Layer, QuitEndsAShowingBoxAsClosed) {
    for (const BoxAnswer& row : kDismissals) {
        SCOPED_TRACE(row.type);
        QTimer::singleShot(0, [] {
            QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            PostQuitMessage(0);
            // Posted after the quit.
            LookWhetherTheQuitClosed(box, 20);
        });
        EXPECT_EQ(CQtMessageBoxSink::ShowOnUiThread(L"Ending", L"Larkmoor", row.type), row.dismissed);
    }
}
