// The main window on a recording controller, a recording tray and a
// recording dialog opener: connect and disconnect through the controller,
// refused connects, the node flags and the status line's look, Exit and its
// wait for look-ups, timers, the close box, the tray's tooltip and the
// menus' states, and --quitall through the instance channel.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Settings.h"
#include "netcontrol/ProxyModeMgr.h"
#include "node/NodeInfo.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/process/SingleInstance.h"
#include "tests/support/FileText.h"
#include "ui/AgentDialogOrvex.h"
#include "ui/DialogSmall.h"
#include "ui/MainWindowClass.h"
#include "ui/ShutdownNotices.h"
#include "ui/SkelderApp.h"
#include "ui/TestingCurrentNodeDlg.h"
#include "ui/controls/VornMenu.h"
#include "ui/platform/Messaging.h"
#include "ui/platform/Resources.h"
#include "ui/skin/SkinResources.h"

namespace {

class RecordingControl : public IConnectionControl {
public:
    std::vector<std::string> calls;
    std::atomic<int> state{0};
    std::atomic<bool> running{false};
    bool StartLocalServices(bool) override { return Record("start"), true; }
    bool Connect() override {
        Record("connect");
        state = 1;
        return true;
    }
    bool Disconnect() override {
        Record("disconnect");
        state = 2;
        return true;
    }
    bool ReinstallDriver() override { return Record("driver"), true; }
    void Cancel() override {
        Record("cancel");
        running = false;
    }
    bool IsWorkerRunning() const override { return running.load(); }
    void Wait() override { Record("wait"); }
    int DoDisconnect() override {
        Record("dodisconnect");
        state = 0;
        return 1;
    }
    CConnectionController::State GetConnectionState() const override {
        return CConnectionController::State(state.load());
    }
    int GetUdpEnabled() const override { return 1; }
    std::optional<OurTun> laidTun;  // what the connect laid on, for the link check
    std::optional<OurTun> LaidTun() const override { return laidTun; }
    void SetTapAdapterCount(int) override {}
    void StopRelay() override { Record("stoprelay"); }
    // What a node's look-up does (on the look-up's own thread).
    std::function<void(CNodeInfo*)> resolve;
    void ResolveNodeInfo(CNodeInfo* node) override {
        if (resolve) resolve(node);
    }
    bool Called(const std::string& name) const {
        return std::find(calls.begin(), calls.end(), name) != calls.end();
    }

private:
    void Record(const std::string& name) { calls.push_back(name); }
};

class RecordingTray : public ITrayArea {
public:
    bool available = true;
    std::vector<TrayIconRecord> shown;
    bool IsAvailable() override { return available; }
    bool Add(const TrayIconRecord& r) override {
        if (!available) return false;
        shown.push_back(r);
        return true;
    }
    bool Modify(const TrayIconRecord& r) override {
        if (shown.empty()) return false;
        shown.back() = r;
        return true;
    }
    bool Delete(HWND, UINT) override {
        shown.clear();
        return true;
    }
};

class RecordingOpener : public IDialogOpener {
public:
    int cautions = 0;
    NodeDialogResult AddSocksNode(CWnd*) override { return {}; }
    NodeDialogResult AddSSRNode(CWnd*) override { return {}; }
    NodeDialogResult EditNode(CWnd*, CNodeInfo*) override { return {}; }
    int BatchAddFromLinks(CWnd*) override { return 0; }
    void Settings(CWnd*) override {}
    CWnd* routesOwner = nullptr;
    void AdditionalRoutes(CWnd* owner) override { routesOwner = owner; }
    void Events(CWnd*) override {}
    bool SSRSubscriptions(CWnd*) override { return false; }
    void ShowLogs(CWnd*, const std::vector<std::wstring>&) override {}
    bool ShowCautions() override { return ++cautions, true; }
    void About() override {}
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempFolder();
        mkdir((dir_ + "/config").c_str(), 0755);
        SetAppFolder(std::wstring(dir_.begin(), dir_.end()));
        LoadDefaultSkin();
        SetTrayArea(&tray_);
        CSettings& s = CSettings::GetInstance();
        s.network.tap_connection_name = L"orvex0";
        s.network.tap_connection_guid = L"guid";
        s.AutomaticallyEstablishConnection = 0;
        s.AutomaticHideWindow = 0;
        s.bIsFirstRunApp = 0;
        s.LastUsedNodeId = -1;
        s.last_proxymode_index = 0;
        CNodeMgr::GetInstance()->RemoveNodes(0);
        CNodeMgr::GetInstance()->ClearCurrentNode();
        if (CProxyModeMgr::GetInstance()->GetModeList().empty()) {
            auto mode = std::make_unique<CProxyModeItem>();
            mode->name = L"Global";
            mode->type = CProxyModeItem::kGlobal;
            CProxyModeMgr::GetInstance()->AddMode(std::move(mode));
        }
    }
    void TearDown() override {
        SetTrayArea(nullptr);
        RemoveTree(dir_);
    }
    CNodeInfo* AddNode(const std::string& host, const std::string& remarks = "",
                       const std::string& group = "") {
        CNodeDescription d;
        d.type = 5;
        d.host = host;
        d.port = 1080;
        d.remarks = remarks;
        d.group = group;
        return CNodeMgr::GetInstance()->AddNode(0, d);
    }
    // A window after its deferred initialisation (post-init run directly).
    std::unique_ptr<CAgentDialogOrvex> OpenWindow() {
        auto w = std::make_unique<CAgentDialogOrvex>(nullptr, &opener_, &control_);
        w->SetWebPageUrl("");
        w->Create();
        w->PostInit();
        return w;
    }

    std::string dir_;
    RecordingTray tray_;
    RecordingControl control_;
    RecordingOpener opener_;
};

TEST_F(MainWindowTest, ConnectAndDisconnectGoThroughTheController) {
    CNodeInfo* node = AddNode("10.0.0.1");
    auto w = OpenWindow();
    ASSERT_GE(w->NodeCombo().GetCurSel(), 0);
    w->ToggleConnect();
    EXPECT_TRUE(control_.Called("connect"));
    EXPECT_EQ(CNodeMgr::GetInstance()->GetCurrentNodeId(), node->id);
    // A second connect while connecting does nothing.
    control_.calls.clear();
    w->Connect();
    EXPECT_FALSE(control_.Called("connect"));
    control_.state = 3;
    w->ToggleConnect();
    EXPECT_TRUE(control_.Called("disconnect"));
    // Disconnect while disconnecting is ignored as well.
    control_.calls.clear();
    w->Disconnect();
    EXPECT_FALSE(control_.Called("disconnect"));
}

// Every opaque pixel of flag `index` where a row of 20 pixels draws it.
bool ShowsFlag(const QImage& row, const CImageList* flags, int index) {
    QImage flag = flags ? flags->GetIcon(index) : QImage();
    int opaque = 0, same = 0;
    for (int y = 0; y < flag.height(); ++y)
        for (int x = 0; x < flag.width(); ++x)
            if (qAlpha(flag.pixel(x, y)) == 255) {
                ++opaque;
                same += Px(row, 4 + x, 1 + y) == Px(flag, x, y);
            }
    return opaque > 0 && same == opaque;
}

// The selection field of the closed selector as it paints `row`.
QImage RenderClosedField(CProxyListGroupComboBoxWithIcons& combo, int row) {
    QImage image(300, 20, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    CDC dc(&painter);
    DRAWITEMSTRUCT dis;
    dis.pDC = &dc;
    dis.itemID = row;
    dis.rcItem = CRect(0, 0, 300, 20);
    dis.itemState = ODS_COMBOBOXEDIT;
    combo.DrawItem(&dis);
    painter.end();
    return image;
}

// The country look-ups answer after the selector was filled: the rows and
// the closed field show the country each node has when they are drawn,
// also for the nodes a new login brings.
TEST_F(MainWindowTest, FlagsShowCountriesThatLookUpsFindAfterTheFill) {
    constexpr int kGermany = 7, kBrazil = 19;
    std::map<int, int> found;  // node id to country, written before `answer`
    std::atomic<bool> answer{false};
    control_.resolve = [&](CNodeInfo* node) {
        while (!answer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        node->countryIndex = found.at(node->id);
    };
    CNodeInfo* first = AddNode("10.0.0.1");
    found[first->id] = kGermany;
    auto w = OpenWindow();
    auto& combo = w->NodeCombo();
    const CImageList* flags = combo.ImageList();
    ASSERT_NE(flags, nullptr);
    ASSERT_EQ(combo.GetNodeAt(1), first);
    combo.SetCurSel(1);
    EXPECT_FALSE(ShowsFlag(combo.RenderListRow(1, 300, false), flags, kGermany));
    answer = true;
    ASSERT_TRUE(w->WaitForResolvers(20000));
    ASSERT_EQ(first->countryIndex.load(), kGermany);
    EXPECT_TRUE(ShowsFlag(combo.RenderListRow(1, 300, false), flags, kGermany));
    EXPECT_TRUE(ShowsFlag(RenderClosedField(combo, 1), flags, kGermany));

    // Logout and a login whose account brings a node of another group.
    answer = false;
    CNodeInfo* second = nullptr;
    w->SetLoginRunner([&](CWnd*) {
        second = AddNode("10.0.0.2", "", "B");
        found[second->id] = kBrazil;
        return int(IDOK);
    });
    w->Logout();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(combo.GetNodeAt(3), second);
    EXPECT_FALSE(ShowsFlag(combo.RenderListRow(3, 300, false), flags, kBrazil));
    answer = true;
    ASSERT_TRUE(w->WaitForResolvers(20000));
    EXPECT_TRUE(ShowsFlag(combo.RenderListRow(1, 300, false), flags, kGermany));
    EXPECT_TRUE(ShowsFlag(combo.RenderListRow(3, 300, false), flags, kBrazil));
    EXPECT_TRUE(ShowsFlag(RenderClosedField(combo, 3), flags, kBrazil));
}

// The list is open when a node's look-up ends: its row shows the flag on
// the screen at once, not only after the list is closed and opened again.
TEST_F(MainWindowTest, TheOpenListShowsTheFlagALookUpFinds) {
    constexpr int kGermany = 7;
    std::atomic<bool> answer{false};
    control_.resolve = [&](CNodeInfo* node) {
        while (!answer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        node->countryIndex = kGermany;
    };
    CNodeInfo* node = AddNode("10.0.0.1");
    auto w = OpenWindow();
    w->ShowWindow(SW_SHOW);
    // Activated first: a later activation would close the list.
    ASSERT_TRUE(SpinUntil([&] {
        w->GetWidget()->activateWindow();
        return QApplication::activeWindow() == w->GetWidget();
    }));
    auto& combo = w->NodeCombo();
    const CImageList* flags = combo.ImageList();
    ASSERT_NE(flags, nullptr);
    ASSERT_EQ(combo.GetNodeAt(1), node);
    combo.ShowDropDown(true);
    ASSERT_TRUE(SpinUntil([&] { return combo.GetDroppedState(); }));
    QAbstractItemView* view = qobject_cast<QComboBox*>(combo.GetWidget())->view();
    // Row 1 as the screen holds it (what was last painted, not a fresh
    // rendering).
    auto onScreen = [&] {
        QWidget* popup = view->window();
        QRect row = view->visualRect(view->model()->index(1, 0));
        row.moveTopLeft(view->viewport()->mapTo(popup, row.topLeft()));
        return popup->screen()->grabWindow(popup->winId()).toImage().copy(row);
    };
    ASSERT_TRUE(SpinUntil([&] { return !onScreen().isNull(); }));
    EXPECT_FALSE(ShowsFlag(onScreen(), flags, kGermany));
    answer = true;
    ASSERT_TRUE(w->WaitForResolvers(20000));
    EXPECT_TRUE(SpinUntil([&] { return ShowsFlag(onScreen(), flags, kGermany); }));
    const QString shots = QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots");
    QDir().mkpath(shots);
    QWidget* popup = view->window();
    popup->screen()->grabWindow(popup->winId()).save(shots + "/node-list-open.png");
    combo.ShowDropDown(false);
}

// The status line keeps the skin's read-only background for the whole
// session: after the deferred initialisation, after a connect that failed
// and after a disconnect. Each sequence disables the controls while the
// CONNECT button has the focus (the view calls in the sequences' order).
TEST_F(MainWindowTest, StatusLineKeepsOneBackground) {
    AddNode("10.0.0.1");
    auto w = OpenWindow();
    w->ShowWindow(SW_SHOW);
    ASSERT_TRUE(SpinUntil([&] {
        w->GetWidget()->activateWindow();
        return QApplication::activeWindow() == w->GetWidget();
    }));
    CWnd* status = w->GetDlgItem(IDC_STATUS_LINE);
    CWnd* connect = w->GetDlgItem(DialogOrvexBase::IDC_CONNECT);
    auto background = [&] {
        QApplication::processEvents();
        QImage img = status->GetWidget()->grab().toImage();
        return Px(img, img.width() - 4, img.height() / 2);  // right of the short text
    };
    auto pressConnect = [&] {
        connect->SetFocus();
        QApplication::processEvents();
        EXPECT_TRUE(connect->HasFocus());
        w->EnableControls(false);
        QApplication::processEvents();
    };
    const QRgb grey = Rgb(g_skin().edit.backgroundDisableColor);
    EXPECT_EQ(background(), grey) << "after the start";

    pressConnect();
    w->SetStatusText(L"Connect failed.");
    w->UpdateConnectButton();
    w->EnableControls(true);
    EXPECT_EQ(background(), grey) << "after a failed connect";

    pressConnect();
    w->EnableConnectButton(true);
    w->EnableAccountButton(true);
    pressConnect();
    w->SetStatusText(L"Disconnected.");
    w->EnableControls(true);
    EXPECT_EQ(background(), grey) << "after a disconnect";
}

TEST_F(MainWindowTest, RefusedConnectsShowTheirMessageTwice) {
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    auto w = OpenWindow();  // no node at all
    w->Connect();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, L"Please add and select a proxy first.");
    EXPECT_EQ(w->GetStatusText(), L"Please add and select a proxy first.");
    EXPECT_FALSE(control_.Called("connect"));

    // Deleting the last node leaves no current node and the same refusal.
    AddNode("10.0.0.2");
    w->RefreshNodeList(-1);
    w->DeleteNode();
    EXPECT_EQ(CNodeMgr::GetInstance()->GetCurrentNodeId(), -1);
    boxes.Clear();
    w->Connect();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, L"Please add and select a proxy first.");
}

TEST_F(MainWindowTest, GroupsAndDeletionKeepTheSelectorConsistent) {
    AddNode("10.0.0.1", "", "B");
    AddNode("10.0.0.2", "", "A");
    CNodeInfo* third = AddNode("10.0.0.3", "", "B");
    auto w = OpenWindow();
    auto& combo = w->NodeCombo();
    // Groups in the order of their first nodes: B header, two rows, A header, one row.
    ASSERT_EQ(combo.GetCount(), 5);
    EXPECT_TRUE(combo.GetRowItem(0)->isHeader);
    EXPECT_EQ(combo.GetNodeAt(2), third);
    EXPECT_TRUE(combo.GetRowItem(3)->isHeader);
    // A header cannot be chosen.
    combo.SetCurSel(1);
    combo.Choose(0);
    EXPECT_EQ(combo.GetCurSel(), 1);
    // Deleting A's only row takes its header; deleting a row with a sibling keeps B's.
    combo.SetCurSel(4);
    w->DeleteNode();
    EXPECT_EQ(combo.GetCount(), 3);
    combo.SetCurSel(1);
    w->DeleteNode();
    EXPECT_EQ(combo.GetCount(), 2);
    EXPECT_TRUE(combo.GetRowItem(0)->isHeader);
    EXPECT_EQ(CNodeMgr::GetInstance()->GetCurrentNodeId(), third->id);
}

TEST_F(MainWindowTest, TrafficPanelTakesTheTrafficAreaAndShowsNoSpeedWhileDisconnected) {
    CNodeInfo* node = AddNode("10.0.0.1");
    CNodeMgr::GetInstance()->SetCurrentNode(node);
    node->AddReceivedBytes(4096);
    node->AddBytes(4096);

    // The base window shows the panel inside itself, where the area was.
    DialogOrvexBase base(MainWindowTemplate(), nullptr, &opener_, &control_);
    ASSERT_TRUE(base.Create());
    CWnd* area = base.GetDlgItem(DialogOrvexBase::IDC_TRAFFIC_AREA);
    CDialogTraffic* panel = base.TrafficPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(area->IsWindowVisible());
    EXPECT_TRUE(panel->IsWindowVisible());
    QWidget* a = area->GetWidget();
    QWidget* p = panel->GetWidget();
    EXPECT_EQ(p->parentWidget(), a->parentWidget());
    EXPECT_EQ(p->geometry(), a->geometry());
    // The panel's own timer, with the application not connected: the
    // counted traffic shows, the speed does not.
    panel->OnTimer(3526);
    EXPECT_EQ(panel->Values().speed, L"0 B/s");
    std::wstring total;
    CNodeMgr::GetInstance()->ShowTotalTraffic(total);
    EXPECT_EQ(panel->Values().total, total);
    EXPECT_NE(total, L"0 B");

    // The program's window has the panel counting, but hidden and disabled.
    auto w = OpenWindow();
    ASSERT_NE(w->TrafficPanel(), nullptr);
    EXPECT_FALSE(w->TrafficPanel()->IsWindowVisible());
    EXPECT_FALSE(w->TrafficPanel()->IsWindowEnabled());
    EXPECT_FALSE(w->GetDlgItem(DialogOrvexBase::IDC_TRAFFIC_AREA)->IsWindowVisible());
    w->TrafficPanel()->OnTimer(3526);
    EXPECT_EQ(w->TrafficPanel()->Values().speed, L"0 B/s");
}

TEST_F(MainWindowTest, UdpOffNoticeShowsIcon158AboveTheWebPanel) {
    auto w = OpenWindow();
    CWnd* notice = w->GetDlgItem(DialogOrvexBase::IDC_UDP_OFF);
    ASSERT_NE(notice, nullptr);
    w->ShowUdpOffNotice();
    QApplication::processEvents();
    QWidget* n = notice->GetWidget();
    ASSERT_TRUE(n->isVisible());
    EXPECT_EQ(n->size(), QSize(16, 16));
    // Beside the 128-pixel picture square centred at the top.
    CRect client;
    w->GetClientRect(&client);
    EXPECT_EQ(n->pos(), QPoint((client.Width() - 128) / 2 + 138, 10 + 128 - 16));
    // What the window shows there is the icon, not the page over it.
    QImage shown = n->parentWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QImage icon = LoadIconResource(158, 16).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.size(), QSize(16, 16));
    int opaque = 0, same = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (qAlpha(icon.pixel(x, y)) == 255) {
                ++opaque;
                same += Px(shown, n->x() + x, n->y() + y) == Px(icon, x, y);
            }
    EXPECT_GT(opaque, 64);
    EXPECT_EQ(same, opaque);
    w->HideUdpOffNotice();
    QApplication::processEvents();
    EXPECT_FALSE(n->isVisible());
}

TEST_F(MainWindowTest, TestWindowTakesTheMainWindowsHeightAndResizes) {
    // An HTTP node: the test writes no line and opens no connection.
    CNodeDescription d;
    d.type = 3;
    d.host = "10.0.0.1";
    d.port = 8080;
    CNodeInfo* node = CNodeMgr::GetInstance()->AddNode(0, d);
    auto w = OpenWindow();
    w->RefreshNodeList(node->id);
    w->TestNode();
    CTestingCurrentNodeDlg* t = w->TestWindow();
    ASSERT_NE(t, nullptr);
    CRect main, own;
    w->GetWindowRect(&main);
    t->GetWindowRect(&own);
    EXPECT_EQ(own.Height(), main.Height());
    EXPECT_EQ(own.top, main.top);
    // A sizing border at the bottom-right corner; the log follows a resize.
    EXPECT_TRUE(t->GetStyle() & WS_THICKFRAME);
    EXPECT_EQ(t->WindowProc(WM_NCHITTEST, 0, MAKELPARAM(own.right - 1, own.bottom - 1)),
              LRESULT(HTBOTTOMRIGHT));
    EXPECT_EQ(t->WindowProc(WM_NCHITTEST, 0, MAKELPARAM(own.left, own.top + own.Height() / 2)),
              LRESULT(HTLEFT));
    t->MoveWindow(own.left, own.top, own.Width() + 60, own.Height() + 40, TRUE);
    QApplication::processEvents();
    CRect client;
    t->GetClientRect(&client);
    QWidget* log = t->GetLog().GetWidget();
    EXPECT_EQ(log->size(), QSize(client.Width(), client.Height()));
    FrameInsets in = t->GetFrameInsets();
    EXPECT_EQ(client.Width(), own.Width() + 60 - in.left - in.right);
    EXPECT_EQ(client.Height(), own.Height() + 40 - in.top - in.bottom);
    t->StopTest(1);
}

TEST_F(MainWindowTest, ExitCancelsARunningConnectThenDisconnectsStopsTheRelayAndSaves) {
    CNodeInfo* node = AddNode("10.0.0.1");
    auto w = OpenWindow();
    control_.state = 1;
    control_.running = true;
    control_.calls.clear();
    w->Quit(true);
    // The quit Exit posts is handled here, with no loop left to end.
    QApplication::processEvents();
    std::vector<std::string> want = {"cancel", "wait", "stoprelay", "dodisconnect"};
    EXPECT_EQ(control_.calls, want);
    EXPECT_EQ(CSettings::GetInstance().LastUsedNodeId, node->id);
    EXPECT_NE(ReadFileText(dir_ + "/config/config.ini").find("LastUsedNodeId=" + std::to_string(node->id)),
              std::string::npos);
}

TEST_F(MainWindowTest, TimersFollowTheSettings) {
    struct Case {
        int delayed;
        UINT periodMs;
    } cases[] = {{0, 10000}, {1, 1000}, {300, 300000}, {301, 10000}};
    for (const Case& c : cases) {
        CSettings::GetInstance().AutomaticallyEstablishConnection = 1;
        CSettings::GetInstance().DelayedConnect = c.delayed;
        auto w = OpenWindow();
        EXPECT_EQ(w->TimerPeriod(DialogOrvexBase::kTimerAutoConnect), c.periodMs) << c.delayed;
        EXPECT_EQ(w->TimerPeriod(DialogOrvexBase::kTimerLinkCheck), 3000u);
    }
    CSettings::GetInstance().AutomaticallyEstablishConnection = 0;
    auto w = OpenWindow();
    EXPECT_EQ(w->TimerPeriod(DialogOrvexBase::kTimerAutoConnect), 0u);
}

// The link check on the window's timer, while a TUN mode is connected:
// our TUN or the local link lost, the window says which before it
// disconnects; both there, nothing. The links are the machine's own: the
// loopback stands for both, and an index no link has for one that is gone.
TEST_F(MainWindowTest, TheLinkCheckSaysWhyBeforeItDisconnects) {
    struct Row {
        const char* name;
        int tunIndex;
        std::wstring tunName;
        int localIndex;
        std::wstring line;  // empty: no disconnect
        std::optional<OurTun> laid = std::nullopt;
    };
    constexpr int kNoLink = 0x7ffffff0;
    const NetworkSettings before = CSettings::GetInstance().network;
    const Row rows[] = {
        {"both there", 1, L"lo", 1, L""},
        {"the TUN gone", kNoLink, L"orvex0", 1, L"Connection lost: the TUN orvex0 is gone."},
        {"the TUN's index now another link's", 1, L"orvex0", 1, L"Connection lost: the TUN orvex0 is gone."},
        {"the local link gone", 1, L"lo", kNoLink,
         L"Connection lost: the local link with index 2147483632 is gone."},
        // The link the connect laid on decides, not what the settings say now.
        {"the laid TUN gone, the settings' link there", 1, L"lo", 1,
         L"Connection lost: the TUN orvex0 is gone.", OurTun{kNoLink, "orvex0"}},
        {"the laid TUN there, the settings' link gone", kNoLink, L"orvex0", 1, L"", OurTun{1, "lo"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NetworkSettings& n = CSettings::GetInstance().network;
        n.tap_connection_index = row.tunIndex;
        n.tap_connection_guid = row.tunName;
        n.local_connection_shortest_r_ifindex = row.localIndex;
        n.local_connection_index = 0;
        auto w = OpenWindow();
        control_.state = 3;
        control_.laidTun = row.laid;
        control_.calls.clear();
        w->OnTimer(DialogOrvexBase::kTimerLinkCheck);
        const std::vector<std::wstring> log = w->CopyActionLog();
        EXPECT_EQ(control_.Called("disconnect"), !row.line.empty());
        if (!row.line.empty()) {
            EXPECT_TRUE(!log.empty() && log.back() == row.line);
        }
    }
    control_.laidTun.reset();
    CSettings::GetInstance().network = before;
}

TEST_F(MainWindowTest, CloseBoxHidesToTheTrayOrOnlyMinimisesWithoutOne) {
    {
        auto w = OpenWindow();
        ASSERT_TRUE(w->Tray().IsShown());
        w->WindowProc(WM_KEYDOWN, 0x1B, 0);  // Esc does nothing
        w->WindowProc(WM_KEYDOWN, 0x0D, 0);  // nor does Enter
        EXPECT_TRUE(w->IsWindowVisible());
        w->WindowProc(WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_FALSE(w->IsWindowVisible());
        w->OnTrayNotify(DialogOrvexBase::kTrayIconId, WM_LBUTTONDBLCLK);
        EXPECT_TRUE(w->IsWindowVisible());
    }
    tray_.available = false;
    auto w = OpenWindow();
    EXPECT_FALSE(w->Tray().IsShown());  // refused: the icon stays absent
    w->WindowProc(WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(w->IsWindowVisible());  // never lost
}

TEST_F(MainWindowTest, TrayTipNamesNodeModeAndUdpAndIsCut) {
    AddNode("10.0.0.1");
    AddNode("10.0.0.2", std::string(200, 'r'));
    auto w = OpenWindow();
    EXPECT_EQ(tray_.shown.at(0).tip, L"Larkmoor 2.3 Disconnected");
    w->NodeCombo().SetCurSel(1);
    w->Connect();
    control_.state = 3;
    w->UpdateStatusLine();
    std::wstring tip = w->BuildTrayTip();
    EXPECT_EQ(tip.rfind(L"Larkmoor 2.3\nProxy: SOCKS 5-10.0.0.1:1080\nMode: ", 0), 0u) << tip;
    EXPECT_EQ(tip.substr(tip.size() - 15), L"\nUDP is enabled") << tip;
    EXPECT_EQ(tray_.shown.at(0).tip, tip);
    // Remarks in place of host and port; the tray keeps 127 characters.
    CNodeMgr::GetInstance()->SetCurrentNodeId(CNodeMgr::GetInstance()->GetNodeList()[1]->id);
    w->UpdateStatusLine();
    EXPECT_NE(w->BuildTrayTip().find(L"Proxy: SOCKS 5-rrrr"), std::wstring::npos);
    EXPECT_EQ(tray_.shown.at(0).tip.size(), 127u);
}

TEST_F(MainWindowTest, MenusGreyByState) {
    struct Case {
        bool postInit;
        int state;
        bool settingsGrey, exitGrey;
    } cases[] = {
        {false, 0, true, true}, {true, 0, false, false}, {true, 3, true, false}, {true, 1, true, false}};
    for (const Case& c : cases) {
        auto w = std::make_unique<CAgentDialogOrvex>(nullptr, &opener_, &control_);
        w->Create();
        if (c.postInit) w->PostInit();
        control_.state = c.state;
        VornMenu tray;
        tray.CreatePopupMenu();
        w->BuildTrayMenu(tray);
        ASSERT_EQ(tray.Items().size(), 4u);
        EXPECT_EQ((tray.Items()[1]->flags & 3) == 3, c.settingsGrey);
        EXPECT_EQ((tray.Items()[3]->flags & 3) == 3, c.exitGrey);
        VornMenu account;
        account.CreatePopupMenu();
        w->BuildAccountMenu(account);
        EXPECT_EQ(account.Items()[1]->id, uintptr_t(ID_EXIT));
        EXPECT_EQ(account.Items()[1]->flags & 3, 0u);  // Exit always offered there
        control_.state = 0;
    }
}

TEST_F(MainWindowTest, ASecondStartBringsTheWindowBackFromTheTray) {
    std::string lockDir = dir_ + "/instance";
    mkdir(lockDir.c_str(), 0755);
    platform::SetSingleInstanceFolder(lockDir);
    CMainWindowClass cls;
    auto w = OpenWindow();
    ASSERT_TRUE(cls.Register(w.get()));
    w->WindowProc(WM_SYSCOMMAND, SC_CLOSE, 0);  // into the tray: minimised and hidden
    ASSERT_FALSE(w->IsWindowVisible());
    EXPECT_TRUE(SendToMainWindowClass("activate"));
    EXPECT_TRUE(SpinUntil([&] { return w->IsWindowVisible() && !w->IsIconic(); }));
    EXPECT_FALSE(w->IsIconic());
    cls.Unregister();
    platform::SetSingleInstanceFolder("");
}

TEST_F(MainWindowTest, FixedSizeWindowCannotBeMaximisedAndOwnsTheRoutesDialog) {
    auto w = OpenWindow();
    // Equal minimum and maximum size hints: the window manager offers
    // neither maximising nor resizing.
    QWidget* frame = w->GetWidget();
    EXPECT_EQ(frame->minimumSize(), frame->size());
    EXPECT_EQ(frame->maximumSize(), frame->size());

    w->WindowProc(WM_COMMAND, ID_ADDITIONAL_ROUTES, 0);
    EXPECT_EQ(opener_.routesOwner, w.get());
}

TEST_F(MainWindowTest, SelectorsGroupHasItsFrameAndTheWebAreaPlaceholderNeverShows) {
    // Before the page loads (no post-init yet) the web area's place shows
    // no "MAIN AD" text.
    auto w = std::make_unique<CAgentDialogOrvex>(nullptr, &opener_, &control_);
    w->SetWebPageUrl("");
    w->Create();
    w->ShowWindow(SW_SHOW);  // a child of a hidden window is never visible
    QApplication::processEvents();
    CWnd* area = w->GetDlgItem(DialogOrvexBase::IDC_WEB_AREA);
    ASSERT_TRUE(area);
    EXPECT_FALSE(area->IsWindowVisible());
    QImage client = w->GetClientWidget()->grab().toImage();
    QRect text = area->GetWidget()->geometry().intersected(QRect(0, 0, 120, 24));
    int dark = 0;
    for (int y = text.top(); y <= text.bottom(); ++y)
        for (int x = text.left(); x <= text.right(); ++x)
            if (QColor(Px(client, x, y)).lightness() < 160) ++dark;
    EXPECT_EQ(dark, 0);
    w->PostInit();
    ExpectGroupFrame(*w, DialogOrvexBase::IDC_GROUP);
}

TEST_F(MainWindowTest, QuitAllFromAnotherStartRunsExit) {
    std::string lockDir = dir_ + "/instance";
    mkdir(lockDir.c_str(), 0755);
    platform::SetSingleInstanceFolder(lockDir);
    CMainWindowClass cls;
    CAgentDialogOrvex w(nullptr, &opener_, &control_);
    w.SetWebPageUrl("");
    int result = 0;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(cls.Register(&w));
        // A second start raises the window ...
        w.ShowWindow(SW_HIDE);
        EXPECT_TRUE(SendToMainWindowClass("activate"));
        EXPECT_TRUE(SpinUntil([&] { return w.IsWindowVisible(); }));
        // ... and --quitall ends it through Exit.
        EXPECT_TRUE(SendToMainWindowClass("quit"));
    });
    result = w.DoModal();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(control_.Called("stoprelay"));
    EXPECT_TRUE(control_.Called("dodisconnect"));
    cls.Unregister();
    platform::SetSingleInstanceFolder("");
}

}  // namespace

namespace {

TEST_F(MainWindowTest, LogoutKeepsTheRelayAndACancelledLoginEndsTheProgram) {
    auto w = OpenWindow();
    int logins = 0;
    w->SetLoginRunner([&](CWnd* owner) {
        ++logins;
        EXPECT_EQ(owner, w.get());
        EXPECT_FALSE(w->IsWindowVisible());  // hidden while the login runs
        return int(IDCANCEL);
    });
    control_.calls.clear();
    w->Logout();
    EXPECT_EQ(logins, 1);
    EXPECT_TRUE(control_.Called("dodisconnect"));
    EXPECT_FALSE(control_.Called("stoprelay"));
    // The cancelled login posted the quit; the window shows again meanwhile.
    EXPECT_TRUE(w->IsWindowVisible());
    QEventLoop loop;
    uilayer::PushModalLoop(&loop);
    QTimer::singleShot(2000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), -1);  // ended by the quit, not the guard timer
    uilayer::PopModalLoop(&loop);
}

// A node look-up stuck in name resolution holds the program's end up once:
// the application's join after the main window has gone waits only what
// the window's wait left of the one budget. The budget's own record says
// so exactly: the window's draw started it and got all of it, the join's
// draw got nothing left. Timed from outside as well, for a wait that draws
// on no budget: waiting the budget once per waiter takes at least twice the
// budget, which the bound refuses (it leaves the window's own teardown up
// to a budget's time, so that a loaded machine is not taken for the fault).
TEST_F(MainWindowTest, ExitWaitsForAStuckLookUpWithinOneBudget) {
    std::string lockDir = dir_ + "/instance";
    mkdir(lockDir.c_str(), 0755);
    platform::SetSingleInstanceFolder(lockDir);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto jobEnded = std::make_shared<std::atomic<bool>>(false);
    control_.resolve = [release, jobEnded](CNodeInfo*) {
        // Set when the look-up's thread has ended, the window post after the
        // look-up included: the exit lets go of the stuck job, so nothing
        // else can tell the test when it no longer touches the window table
        // that the process's end destroys.
        struct OnThreadEnd {
            std::shared_ptr<std::atomic<bool>> ended;
            ~OnThreadEnd() { ended->store(true); }
        };
        thread_local OnThreadEnd onEnd{jobEnded};
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    CNodeInfo* node = AddNode("10.0.0.1");
    {
        CSkelderApp app;
        auto w = OpenWindow();
        ASSERT_EQ(node->GetLookupState(), CNodeInfo::kLookupRunning);
        QElapsedTimer exit;
        exit.start();
        w.reset();  // its wait runs out: the look-up is stuck
        app.ExitInstance();
        qint64 tookMs = exit.elapsed();
        EXPECT_TRUE(app.JobsLeftRunning());
        // One budget in all: the first wait took it whole, the second got
        // nothing (its draws, not a clock, say so: a busy machine may take
        // longer to get there).
        EXPECT_EQ(app.ExitBudget().Draws(), (std::vector<int>{kExitWaitMs, 0}));
        EXPECT_GE(tookMs, kExitWaitMs);
    }
    release->store(true);
    // The look-up returns from the fixture's controller before the test ends.
    EXPECT_TRUE(SpinUntil([&] { return jobEnded->load(); }));
    EXPECT_EQ(node->GetLookupState(), CNodeInfo::kLookupIdle);
    platform::SetSingleInstanceFolder("");
}

// This process's threads.
std::set<pid_t> Tasks() {
    std::set<pid_t> tasks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        tasks.insert(pid_t(std::stol(entry.path().filename().string())));
    return tasks;
}

TEST(ShutdownNotices, EndSignalsRunExitOffTheUiThreadAndLogindNoticesDisconnect) {
    std::atomic<int> exits{0};
    std::atomic<bool> exitOnUiThread{false};
    int disconnects = 0;
    std::set<pid_t> before = Tasks();
    CShutdownNotices notices(
        [&] {
            if (uilayer::IsUiThread()) exitOnUiThread = true;
            ++exits;
        },
        [&] { ++disconnects; });
    // Each thread the notices started (the signals' reader among them)
    // blocks the signal, as it was started after the block: one directed at
    // each reaches the reader alone, no default action of another thread.
    for (pid_t task : Tasks())
        if (!before.count(task)) syscall(SYS_tgkill, getpid(), task, SIGHUP);
    EXPECT_TRUE(SpinUntil([&] { return exits.load() == 1; }));
    EXPECT_FALSE(exitOnUiThread.load()) << "a held UI thread would hold the end";
    notices.OnPrepare(true);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(notices.HoldsInhibitor());
    notices.OnPrepare(false);  // resumed: no bus here, nothing held, nothing run
    EXPECT_EQ(disconnects, 1);
}

}  // namespace
