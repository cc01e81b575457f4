// The dialog base: status line, worker rules, deferred initialisation.
#include <gtest/gtest.h>
#include <QTimer>
#include <atomic>

#include "UiTestSupport.h"
#include "ui/DialogMirelockBase.h"

namespace {

const DialogTemplate kBase = {
    WS_CAPTION | WS_SYSMENU, 160, 80, L"Base", {{L"EDIT", L"", 1071, 0, 66, 160, 14, ES_READONLY}}};

class Worker : public CDialogMirelockBase {
public:
    Worker() : CDialogMirelockBase(&kBase, nullptr) {}
    std::atomic<bool> release{false};
    std::atomic<int> afterCalls{0};
    int postInits = 0;
    void OnPostInitLoad() override { ++postInits; }
    void OnAfterWorker() override { ++afterCalls; }
    int WorkerBody() override {
        SetStatusTextUtf8("Working...");
        while (!release && !IsStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SetStatusTextUtf8("Done");
        return OnWorkerDone();
    }
};

}  // namespace

TEST(DialogBase, StatusLineWorkerAndPostInit) {
    Worker w;
    EXPECT_EQ(w.GetStatusHeight(), 24);
    ASSERT_TRUE(w.Create());
    EXPECT_EQ(w.GetStatusText(), L"Ready!");
    EXPECT_TRUE(SpinUntil([&] { return w.postInits == 1; }));
    // Docked along the bottom edge, full width.
    CRect client;
    w.GetClientRect(&client);
    QRect edit = w.GetDlgItem(1071)->GetWidget()->geometry();
    EXPECT_EQ(edit.bottom() + 1, client.bottom);
    EXPECT_EQ(edit.width(), client.Width());

    ASSERT_TRUE(w.StartWorker());
    EXPECT_TRUE(SpinUntil([&] { return w.GetStatusText() == L"Working..."; }));
    EXPECT_FALSE(w.StartWorker());  // a body still runs
    w.release = true;
    EXPECT_TRUE(SpinUntil([&] { return !w.IsWorkerRunning(); }));
    EXPECT_EQ(w.GetStatusText(), L"Done");
    EXPECT_EQ(w.afterCalls.load(), 1);
    w.release = false;
    ASSERT_TRUE(w.StartWorker());  // the finished one is joined first
    EXPECT_TRUE(SpinUntil([&] { return w.GetStatusText() == L"Working..."; }));
    // Stopping asks the body to end and joins it while serving its status
    // sends: no kill, no deadlock.
    EXPECT_TRUE(w.StopWorker(true));
    EXPECT_FALSE(w.IsWorkerRunning());
    EXPECT_EQ(w.GetStatusText(), L"Done");
}

TEST(DialogBase, ClosingAWindowStopsItsWorker) {
    auto w = std::make_unique<Worker>();
    ASSERT_TRUE(w->Create());
    ASSERT_TRUE(w->StartWorker());
    EXPECT_TRUE(SpinUntil([&] { return w->GetStatusText() == L"Working..."; }));
    w->DestroyWindow();
    EXPECT_FALSE(w->IsWorkerRunning());
    w.reset();
}
