// The settings, routes, events, subscription and small dialogs driven by
// control ids against the real managers in a temporary program folder; each
// also leaves its picture in build/screenshots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <regex>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>

#include "ProgramFolderTest.h"
#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"
#include "catalogue/WexAuthorization.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/EventMgr.h"
#include "node/NodeInfo.h"
#include "platform/desktop/MessageBoxSink.h"
#include "relay/HostCache.h"
#include "tests/support/FileText.h"
#include "ui/DialogRoutesEvents.h"
#include "ui/DialogSettings.h"
#include "ui/DialogSmall.h"
#include "ui/DialogSubscriptions.h"
#include "ui/platform/JobRunner.h"
#include "ui/platform/ModalDriver.h"
#include "ui/platform/QtMessageBoxSink.h"
#include "ui/platform/Resources.h"

namespace {

bool Names(const char* host, in_addr* out) {
    return std::string(host) == "route.example" && inet_pton(AF_INET, "203.0.113.7", out) == 1;
}

// Saves the dialog's picture under the build's screenshots folder; mkpath creates any missing
// parents, and pending events are processed first so layout and painting are done before Grab.
void Shoot(CDialog& d, const char* name) {
    QString dir = QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots");
    QDir().mkpath(dir);
    QApplication::processEvents();
    d.Grab().save(dir + "/" + name);
}

// The selected row of a report list shows its text on the highlight (it
// used to paint blank): the row holds the highlight fill and text pixels
// that stand out from it. Saves the list's picture as `name`.
void ExpectSelectedRowShows(CListCtrl* list, int row, const char* name) {
    // qobject_cast yields null when the list is not backed by a QTreeWidget; the ASSERT then
    // returns from this helper, so no pixel is read.
    auto* tree = qobject_cast<QTreeWidget*>(list->GetWidget());
    ASSERT_TRUE(tree);
    QApplication::processEvents();
    QImage img = tree->viewport()->grab().toImage();
    img.save(QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots/" + name));
    // The row's rectangle is clipped to the grabbed image so every Px read below stays inside it.
    QRect r = tree->visualItemRect(tree->topLevelItem(row)).intersected(img.rect());
    ASSERT_FALSE(r.isEmpty());
    // Sampled 2 px in from the row's right edge, where only the highlight fill shows; white there
    // means the row was not highlighted.
    const QRgb fill = Px(img, r.right() - 2, r.center().y());  // past the text of the last column
    EXPECT_NE(fill, Rgb(RGB(255, 255, 255))) << "no highlight";
    int text = 0;
    // Scans the first 60 px of the row and counts pixels whose lightness differs from the fill by
    // more than 80, e.g. light text on a dark fill; more than 10 such pixels count as visible
    // text.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x < r.left() + 60 && x <= r.right(); ++x) {
            QColor a(Px(img, x, y)), b(fill);
            if (std::abs(a.lightness() - b.lightness()) > 80) ++text;
        }
    EXPECT_GT(text, 10) << "the row's text does not show";
}

// Every column lies inside the list's visible width.
void ExpectColumnsFit(CListCtrl* list) {
    // Same null check as above: a list without a tree widget stops the helper.
    auto* tree = qobject_cast<QTreeWidget*>(list->GetWidget());
    ASSERT_TRUE(tree);
    QApplication::processEvents();
    int total = 0;
    // Sums all column widths; they must fit the viewport, and a horizontal scroll bar whose
    // maximum is 0 confirms nothing scrolls sideways.
    for (int i = 0; i < tree->columnCount(); ++i) total += tree->columnWidth(i);
    EXPECT_LE(total, tree->viewport()->width());
    EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
}

class DialogsTest : public ProgramFolderTest {
protected:
    // Passes the Names stub as the resolver, so name lookups never leave the test.
    DialogsTest() : ProgramFolderTest(Names) {}
    void SetUp() override {
        ProgramFolderTest::SetUp();
        // Points the DNS manager singleton at the temporary folder, so dns.ini is written under
        // folder_/config, where the tests look for it.
        CDNSManager::GetInstance()->SetDataPath(Utf8ToWideString(std::string_view(folder_)).c_str());
    }
    void TearDown() override {
        ProgramFolderTest::TearDown();
        // The settings singleton outlives each test, so its network part is reset to defaults here
        // to keep one test's changes from leaking into the next.
        CSettings::GetInstance().network = NetworkSettings();
    }
    // Text of the most recent recorded message box, converted to UTF-8 so it compares with narrow
    // literals; empty when no box was raised.
    std::string Last() {
        auto b = boxes_.Boxes();
        return b.empty() ? std::string() : WideToUtf8String(std::wstring_view(b.back().text));
    }
    // Declared before scoped_, which takes its address: the recorder is built first and destroyed
    // last, and while scoped_ lives, boxes go to the recorder instead of blocking on screen.
    platform::RecordingMessageBoxSink boxes_;
    platform::ScopedMessageBoxSink scoped_{&boxes_};
};

TEST_F(DialogsTest, SettingsShowsThePresetAndCancelTellsButStillCloses) {
    // Default network settings leave the connection and adapter unset, which is what makes Cancel
    // raise its box below.
    CSettings::GetInstance().network = NetworkSettings();
    CDialogSettings dlg(nullptr);
    int result = RunModalScript(dlg, [&](CDialog& d) {
        EXPECT_EQ(GetItemText(d, 1117), L"Smart DNS");
        EXPECT_EQ(GetItemText(d, 1067), L"127.0.0.1");
        EXPECT_TRUE(d.GetDlgItem(1213)->IsWindowVisible());
        EXPECT_FALSE(d.GetDlgItem(1073)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(1067)->IsWindowEnabled());
        Shoot(d, "settings.png");
        // Row 1 enables the address field 1067 and hides 1213, which were the other way round
        // under the preset.
        PickComboRow(d, 1117, 1);  // own DNS
        EXPECT_TRUE(d.GetDlgItem(1067)->IsWindowEnabled());
        EXPECT_FALSE(d.GetDlgItem(1213)->IsWindowVisible());
        d.OnCancel();
    });
    // Cancel still closes with IDCANCEL after its box, and neither ini file is written.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Last(), "You must lelect a local connection and a TUN/TAP adapter.");
    EXPECT_FALSE(std::ifstream(folder_ + "/config/dns.ini").good());
    EXPECT_FALSE(std::ifstream(folder_ + "/config/config.ini").good());
}

TEST_F(DialogsTest, SettingsSaveWithOwnDnsAndChineseNames) {
    // Switches the thread locale so the preset is shown by its chinese name; it is switched back
    // to 1033 right after the modal run, before any expectation, so later tests see the other
    // locale.
    SetThreadLocale(2052);
    // Preset 1 is current, so the combo opens on it and the address field is editable.
    CDNSManager::GetInstance()->CurrentDNS = 1;
    CDialogSettings dlg(nullptr);
    int resets = 0;
    dlg.SetServiceConfReset([&] { ++resets; });
    int result = RunModalScript(dlg, [&](CDialog& d) {
        EXPECT_EQ(GetItemText(d, 1117), CDNSManager::FindPreset(1)->chineseName);
        Shoot(d, "settings-zh-cn.png");
        SetItemText(d, 1067, L"0.0.0.0");
        ClickItem(d, IDOK);
        EXPECT_EQ(Last(), "Primary DNS must be specific!");
        SetItemText(d, 1067, L"9.9.9.9");
        ClickItem(d, 1077);  // auto-connect on enables the delay
        EXPECT_TRUE(d.GetDlgItem(1180)->IsWindowEnabled());
        SetItemText(d, 1180, L"301");
        ClickItem(d, IDOK);
        EXPECT_EQ(Last(), "The delayed connect time can only be 1-300 seconds");
        SetItemText(d, 1180, L"300");
        ClickItem(d, IDOK);
    });
    SetThreadLocale(1033);
    EXPECT_EQ(result, IDOK);
    // The service-config reset callback runs once, for the accepted OK only; the two rejected
    // attempts do not trigger it.
    EXPECT_EQ(resets, 1);
    EXPECT_NE(ReadFileText(folder_ + "/config/dns.ini").find("9.9.9.9"), std::string::npos);
    EXPECT_NE(ReadFileText(folder_ + "/config/config.ini").find("DelayedConnect=300"), std::string::npos);
}

TEST_F(DialogsTest, RoutesAddResolveDeleteAndRefuseToCloseWhileWaiting) {
    CDialogAdditionalRouteMgr dlg(nullptr);
    RunModalScript(dlg, [&](CDialog& d) {
        auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1056));
        SetItemText(d, 1003, L"127.0.0.1");
        ClickItem(d, 1060);
        EXPECT_EQ(Last(), "You can not add a loopback IP address.");
        SetItemText(d, 1003, L" 10.0.0.1 ");
        PickComboRow(d, 1051, 1);
        ClickItem(d, 1060);
        // Adding runs the lookup in the background: IsResolving is true and the add button stays
        // disabled until it ends.
        EXPECT_TRUE(dlg.IsResolving());
        EXPECT_FALSE(d.GetDlgItem(1060)->IsWindowEnabled());
        d.OnCancel();  // refused while "Wait..." shows
        // SpinUntil returns false if resolving never ends; the ASSERT then stops the script before
        // reading the list.
        ASSERT_TRUE(SpinUntil([&] { return !dlg.IsResolving(); }));
        // The window survived the Cancel issued while resolving.
        EXPECT_TRUE(IsWindow(d.GetSafeHwnd()));
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 0), L"10.0.0.1");
        EXPECT_EQ(list->GetItemText(0, 1), L"Proxify");
        SetItemText(d, 1003, L"route.example");
        PickComboRow(d, 1051, 0);
        ClickItem(d, 1060);
        ASSERT_TRUE(SpinUntil([&] { return !dlg.IsResolving(); }));
        SetItemText(d, 1003, L"nowhere.example");
        ClickItem(d, 1060);
        ASSERT_TRUE(SpinUntil([&] { return !dlg.IsResolving(); }));
        EXPECT_EQ(Last(), "Can not resolve your domain name.");
        // A failed lookup adds no row but re-enables the address field, so the count stays at 2.
        EXPECT_TRUE(d.GetDlgItem(1003)->IsWindowEnabled());
        ASSERT_EQ(list->GetItemCount(), 2);
        EXPECT_EQ(list->GetItemText(1, 0), L"203.0.113.7");
        Shoot(d, "additional-routes.png");
        ClickListRow(d, 1056, 0);
        ExpectSelectedRowShows(list, 0, "additional-routes-selected.png");
        EXPECT_TRUE(d.GetDlgItem(1058)->IsWindowEnabled());
        ClickItem(d, 1058);
        EXPECT_EQ(list->GetItemCount(), 1);
        // Clicking row -1 clears the selection, which disables the delete button again.
        ClickListRow(d, 1056, -1);
        EXPECT_FALSE(d.GetDlgItem(1058)->IsWindowEnabled());
    });
    // The file holds the resolved address and not the deleted one, so the deletion was saved too.
    std::string ini = ReadFileText(folder_ + "/config/additionalroute.ini");
    EXPECT_NE(ini.find("203.0.113.7"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("10.0.0.1"), std::string::npos) << ini;
}

// A box that Settings or Additional routes raises carries the program's
// icon, as the login window's boxes do (not the window manager's generic
// one).
TEST_F(DialogsTest, BoxesOfSettingsAndRoutesCarryTheProgramsIcon) {
    CQtMessageBoxSink sink;
    // Nested inside the fixture's scoped_ sink, this routes boxes to real Qt message boxes for
    // this test only.
    platform::ScopedMessageBoxSink real(&sink);
    std::vector<std::pair<QString, QImage>> boxes;  // text, window icon
    QTimer closer;
    // Every 10 ms the timer looks for a modal QMessageBox, records its text and 32 px window icon,
    // and clicks its default button so the dialog's modal run can go on.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        boxes.emplace_back(box->text(), box->windowIcon().pixmap(32).toImage());
        box->defaultButton()->click();
    });
    closer.start(10);
    CSettings::GetInstance().network = NetworkSettings();  // Cancel then tells what is missing
    CDialogSettings settings(nullptr);
    // Cancel with default settings raises one box, and the loopback address below raises the
    // second; hence the count of 2.
    RunModalScript(settings, [](CDialog& d) { d.OnCancel(); });
    CDialogAdditionalRouteMgr routes(nullptr);
    RunModalScript(routes, [](CDialog& d) {
        SetItemText(d, 1003, L"127.0.0.1");
        ClickItem(d, 1060);
        d.OnCancel();
    });
    // The program icon is rendered at the same 32 px as the recorded icons, so the two images
    // compare pixel for pixel.
    const QImage program = QIcon(QPixmap::fromImage(LoadIconResource(kProgramIconId))).pixmap(32).toImage();
    ASSERT_FALSE(program.isNull());
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& [text, icon] : boxes) EXPECT_TRUE(icon == program) << text.toStdString();
}

TEST_F(DialogsTest, EventsAddIgnoresEmptyParameterAndDeletes) {
    // Loads the event manager singleton from the temporary folder, so the dialog starts from its
    // empty list there.
    CEventMgr::GetInstance()->Load(Utf8ToWideString(std::string_view(folder_)).c_str());
    CDialogEventsMgr dlg(nullptr);
    RunModalScript(dlg, [&](CDialog& d) {
        auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1193));
        ExpectGroupFrame(d, 1188);
        EXPECT_EQ(GetItemText(d, 1190), L"After DisConnect");
        EXPECT_EQ(GetItemText(d, 1187), L"Terminatae process");
        // A whitespace-only parameter is not added; the list stays empty.
        SetItemText(d, 1114, L"   ");
        ClickItem(d, 1192);
        EXPECT_EQ(list->GetItemCount(), 0);
        // Trimmed on add; combo row 0 gives "Before Connect", and the parameter field is cleared
        // afterwards.
        SetItemText(d, 1114, L" firefox-esr ");
        PickComboRow(d, 1190, 0);
        ClickItem(d, 1192);
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 0), L"Before Connect");
        EXPECT_EQ(list->GetItemText(0, 2), L"firefox-esr");
        EXPECT_EQ(GetItemText(d, 1114), L"");
        Shoot(d, "events.png");
        ClickListRow(d, 1193, 0);
        ExpectSelectedRowShows(list, 0, "events-selected.png");
        ClickItem(d, 1058);
        EXPECT_EQ(list->GetItemCount(), 0);
    });
    // The dialog's add and delete act on the manager singleton itself, so after the delete it
    // holds no events.
    EXPECT_TRUE(CEventMgr::GetInstance()->GetEvents().empty());
}

TEST_F(DialogsTest, SubscriptionsAddWithProxyEditAndDelete) {
    CNodeDescription n;
    n.type = 5;
    n.host = "p.example";
    n.port = 1080;
    n.group = "HK";
    // One node, so the proxy picker shows exactly one row.
    CNodeMgr::GetInstance()->AddNode(0, n);
    CDialogSSRSubscriptions dlg(nullptr);
    RunModalScript(dlg, [&](CDialog& d) {
        auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1176));
        ExpectGroupFrame(d, 1174);
        SetItemText(d, 1113, L"  https://sub.example/x ");
        // The picker runs modally from Select proxy; a nested driver picks the row.
        QTimer::singleShot(0, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == "Select proxy") {
                    CWnd* wnd = uilayer::FromHandle(HookOf(w)->owner->m_hWnd);
                    auto* picker = dynamic_cast<CDialogSelectProxy*>(wnd);
                    ASSERT_TRUE(picker);
                    EXPECT_FALSE(picker->GetDlgItem(1211)->IsWindowEnabled());
                    ClickListRow(*picker, 1110, 0, true);
                }
        });
        ClickItem(d, 1177);
        EXPECT_EQ(GetItemText(d, 1212), L"p.example:1080");
        // After the add, the row shows the chosen proxy and the proxy field is cleared.
        ClickItem(d, 1175);
        ASSERT_EQ(list->GetItemCount(), 1);
        EXPECT_EQ(list->GetItemText(0, 2), L"1 day");
        EXPECT_EQ(list->GetItemText(0, 3), L"-");
        EXPECT_EQ(list->GetItemText(0, 5), L"p.example:1080");
        EXPECT_EQ(GetItemText(d, 1212), L"");
        ExpectColumnsFit(list);
        Shoot(d, "ssr-subscriptions.png");
        ClickListRow(d, 1176, 0);
        ClickItem(d, 1058);
        EXPECT_EQ(list->GetItemCount(), 0);
    });
    // Adding and deleting still mark the dialog as changed.
    EXPECT_TRUE(dlg.IsChanged());

    CDialogEditSSRSubscription edit(L"https://sub.example/y", L"", 1, L"cdn", "p.example", 1080, nullptr);
    RunModalScript(edit, [&](CDialog& d) {
        EXPECT_EQ(GetItemText(d, 1212), L"p.example:1080");
        // "cdn " equals the initial "cdn" once trimmed, so the dialog still reports no change.
        SetItemText(d, 1114, L"cdn ");
        EXPECT_FALSE(edit.IsChanged());
        Shoot(d, "edit-ssr-subscription.png");
        ClickItem(d, 1178);
        ClickItem(d, IDOK);
    });
    // After 1178 and OK, the edit reports a change and GetProxy gives port 0 in place of the
    // initial 1080.
    EXPECT_TRUE(edit.IsChanged());
    std::string host;
    int port = -1;
    edit.GetProxy(host, port);
    EXPECT_EQ(port, 0);
}

TEST_F(DialogsTest, SmallDialogs) {
    CNodeDescription n;
    n.type = 5;
    n.host = "1.2.3.4";
    n.port = 1080;
    n.group = "HK";
    n.remarks = "Tokyo";
    CNodeMgr::GetInstance()->AddNode(0, n);
    CDialogSelectProxy picker(nullptr);
    RunModalScript(picker, [&](CDialog& d) {
        auto* list = dynamic_cast<CListCtrl*>(d.GetDlgItem(1110));
        ASSERT_EQ(list->GetItemCount(), 1);
        // The label is built from the node's type 5 as "[S5]", then its group and remarks.
        EXPECT_EQ(list->GetItemText(0, 0), L"[S5] HK -> Tokyo");
        Shoot(d, "select-proxy.png");
    });
    // The picker closed without a pick, so no node is selected.
    EXPECT_EQ(picker.GetSelectedNode(), nullptr);

    CDialogCautions cautions(CautionsText());
    int result = RunModalScript(cautions, [&](CDialog& d) {
        // Escape does not close the cautions box; only its button 1183 does, with IDOK.
        d.OnCancel();  // Esc
        EXPECT_TRUE(IsWindow(d.GetSafeHwnd()));
        Shoot(d, "cautions.png");
        ClickItem(d, 1183);
    });
    EXPECT_EQ(result, IDOK);

    std::vector<std::wstring> lines = {L"one", L"two"};
    CDialogShowLogs logs(lines, nullptr);
    RunModalScript(logs, [&](CDialog& d) {
        // Each log line is followed by a newline, including the last.
        EXPECT_EQ(GetItemText(d, 1049), L"one\ntwo\n");
        Shoot(d, "action-logs.png");
    });

    CDialogBatchAddFromLink batch(nullptr);
    result = RunModalScript(batch, [&](CDialog& d) {
        // OK with an empty field records a box and keeps the dialog open.
        ClickItem(d, IDOK);
        EXPECT_EQ(Last(), "Input shadowsocks server link please.");
        // The first line carries trailing text after a comma; both lines still count as added.
        SetItemText(d, 1032,
                    L"ss://YWVzLTI1Ni1jZmI6cHdAMTAuMS4yLjM6ODM4OA==, broken\r\n"
                    L"ss://YWVzLTI1Ni1jZmI6cHdAMTAuMS4yLjQ6ODM4OA==");
        Shoot(d, "batch-add.png");
        ClickItem(d, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(batch.GetAddedCount(), 2);

    std::vector<std::string> opened;
    // Replaces the link opener with a recorder so clicks launch no browser; it is reset to nullptr
    // at the end of this test.
    CHyperLink::SetOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    CAboutDlg about;
    RunModalScript(about, [&](CDialog& d) {
        EXPECT_EQ(GetItemText(d, 1013), L"2.3");
        EXPECT_EQ(GetItemText(d, 1116), L"quarrystep");
        // Build time and date, then the relay port. The date is the one the
        // about box was compiled on, which need not be this file's.
        EXPECT_TRUE(std::regex_match(
            GetItemText(d, 1014), std::wregex(L"\\d\\d:\\d\\d:\\d\\d [A-Z][a-z]{2} [ 0-9]\\d \\d{4}\\.\\d+")))
            << GetItemText(d, 1014);
        const CWexAuthorization& brand = *CWexAuthorization::GetInstance();
        // Each link's id, the address it must hold and the tooltip it must show.
        struct Link {
            int id;
            std::wstring url, tip;
        } links[] = {{1015, brand.GetHomePageUrl(), brand.GetHomePageUrl()},
                     {1047, brand.GetSocialPage1Url(), L"Google+"},
                     {1055, brand.GetChatNewsUrl(), L"Telegram channel"}};
        for (const Link& l : links) {
            auto* link = dynamic_cast<CHyperLink*>(d.GetDlgItem(l.id));
            ASSERT_NE(link, nullptr) << l.id;
            EXPECT_EQ(link->GetURL(), l.url) << l.id;
            EXPECT_EQ(link->GetWidget()->toolTip().toStdWString(), l.tip) << l.id;
        }
        EXPECT_EQ(GetItemText(d, 1047), L"Google+");
        // A mouse click on a link hands its address to the browser.
        QWidget* w = d.GetDlgItem(1048)->GetWidget();
        QPointF at(2, 2);
        // A press and a release sent in turn make up one left click at (2, 2) inside the link.
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
        EXPECT_EQ(opened, std::vector<std::string>{WideToUtf8String(brand.GetSocialPage2Url())});
        Shoot(d, "about.png");
    });
    CHyperLink::SetOpener(nullptr);
}

TEST_F(DialogsTest, TrafficPanelRepaintsOnlyOnChangeAndEditExSelectsAll) {
    CDialogTraffic panel(nullptr);
    ASSERT_TRUE(panel.Create());
    panel.SetClientSize(360, 60);
    // Tick reports whether the shown values changed; with no current node nothing changes.
    EXPECT_FALSE(panel.Tick(false));  // no current node: last values stay
    CNodeDescription n;
    n.host = "h";
    n.port = 1;
    CNodeInfo* node = CNodeMgr::GetInstance()->AddNode(0, n);
    CNodeMgr::GetInstance()->SetCurrentNode(node);
    node->AddReceivedBytes(4096);
    node->AddBytes(4096);
    // The first tick with a current node changes the values; the next one, with the same counters,
    // does not, so exactly one repaint happened.
    EXPECT_TRUE(panel.Tick(false));
    EXPECT_EQ(panel.Values().speed, L"0 B/s");
    EXPECT_FALSE(panel.Tick(false));
    EXPECT_EQ(panel.Repaints(), 1);
    Shoot(panel, "traffic.png");

    // A minimal template with a single EDIT control, id 10, to host the subclassed CEditEx.
    DialogTemplate t{0, 100, 20, L"", {{L"EDIT", L"", 10, 0, 0, 100, 14, 0}}};
    CDialog host(&t, nullptr);
    ASSERT_TRUE(host.Create());
    CEditEx edit;
    ASSERT_TRUE(host.SubclassDlgItem(10, &edit));
    edit.SetWindowText(L"ss://abc");
    auto* line = qobject_cast<QLineEdit*>(edit.GetWidget());
    // Key 65 with the second argument true is handled and selects the whole text, whatever the
    // third argument; with both false it is not handled and nothing gets selected. The text is
    // deselected between calls so each result is checked afresh.
    EXPECT_TRUE(edit.PreTranslateKey(65, true, false));
    EXPECT_EQ(line->selectedText(), "ss://abc");
    line->deselect();
    EXPECT_TRUE(edit.PreTranslateKey(65, true, true));
    EXPECT_EQ(line->selectedText(), "ss://abc");
    line->deselect();
    EXPECT_FALSE(edit.PreTranslateKey(65, false, false));
    EXPECT_EQ(line->selectedText(), "");
}

}  // namespace
