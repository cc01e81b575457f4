// The dialogs use the skinned and owner-drawn controls their windows are
// made of, not plain system ones: each control is read back by its class
// and by the pixels it draws.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QTextCursor>
#include <QTextEdit>
#include <functional>
#include <memory>
#include <vector>

#include "ProgramFolderTest.h"
#include "UiTestSupport.h"
#include "catalogue/CountryTable.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/DNSManager.h"
#include "ui/DialogAddNode.h"
#include "ui/DialogMyDHtmlPage.h"
#include "ui/DialogRoutesEvents.h"
#include "ui/DialogSettings.h"
#include "ui/DialogSmall.h"
#include "ui/DialogSubscriptions.h"
#include "ui/NodeComboBoxes.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/XColorStatic.h"
#include "ui/platform/ModalDriver.h"
#include "ui/platform/SpinButton.h"
#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

namespace {

// A name resolver that reports failure for every name it is given.
bool NoNames(const char*, in_addr*) { return false; }

// The fixture sets up a program folder and points the DNS manager's data path at it. It also puts
// back settings that the tests change.
class NamedControlsTest : public ProgramFolderTest {
protected:
    NamedControlsTest() : ProgramFolderTest(NoNames) {}
    void SetUp() override {
        ProgramFolderTest::SetUp();
        // folder_ is read as UTF-8 and converted to wide text for the DNS manager.
        CDNSManager::GetInstance()->SetDataPath(Utf8ToWideString(std::string_view(folder_)).c_str());
    }
    void TearDown() override {
        ProgramFolderTest::TearDown();
        // CSettings is one shared instance. The settings test leaves auto-connect and a delay of
        // 300 behind, so these are reset to 0 and 10 for the tests that follow.
        CSettings::GetInstance().AutomaticallyEstablishConnection = 0;
        CSettings::GetInstance().DelayedConnect = 10;
    }
};

// The button is a CSkinButton and paints the skin's bitmap row of its state
// (normal, or disabled) at its left edge, above the text.
void ExpectSkinButton(CDialog& d, int id) {
    SCOPED_TRACE("button " + std::to_string(id));
    auto* button = dynamic_cast<CSkinButton*>(d.GetDlgItem(id));
    ASSERT_TRUE(button) << "a plain button";
    // Pending events run first so the button has painted before it is grabbed.
    QApplication::processEvents();
    QImage img = button->Grab().convertToFormat(QImage::Format_RGB32);
    const SkinButtonSection& b = g_skin().button;
    // The probe row y sits 5 pixels above the vertical middle. The skin bitmap row is 0 for an
    // enabled button and 3 for a disabled one.
    int y = img.height() / 2 - 5;
    int row = button->IsWindowEnabled() ? 0 : 3;
    // The skin's state strip, stateHeight tall, is stretched over the button's height. Pixel y
    // therefore maps to row * stateHeight + (2y + 1) * stateHeight / (2 * height). Example: height
    // 24, stateHeight 20, y = 7 gives 15 * 20 / 48 = 6, so an enabled button is compared with
    // bitmap row 6 at x = 3.
    QRgb skin = Px(b.bitmap, 3, row * b.stateHeight + (2 * y + 1) * b.stateHeight / (2 * img.height()));
    EXPECT_EQ(Px(img, 3, y), skin);
}

// Holds a trace name, a factory that builds a fresh dialog, and the control ids to check. The list
// test reuses it with combo ids.
struct ButtonCase {
    const char* name;
    std::function<std::unique_ptr<CDialog>()> make;
    std::vector<int> ids;
};

TEST_F(NamedControlsTest, DialogButtonsAreSkinButtons) {
    // Parks the cursor far off-screen so no control is under it while pixels are compared. The
    // override is cleared at the end.
    SetCursorOverride(true, CPoint(-500, -500));
    const std::vector<ButtonCase> cases = {
        {"ss/ssr node", [] { return std::make_unique<CDialogAddNewSSRProxy>(0, nullptr); }, {IDOK}},
        {"socks node", [] { return std::make_unique<CDialogAddNewSOCKSProxy>(0, nullptr); }, {IDOK}},
        {"settings", [] { return std::make_unique<CDialogSettings>(nullptr); }, {IDOK}},
        {"routes", [] { return std::make_unique<CDialogAdditionalRouteMgr>(nullptr); }, {1060, 1058}},
        {"events", [] { return std::make_unique<CDialogEventsMgr>(nullptr); }, {1192, 1058}},
        {"subscriptions",
         [] { return std::make_unique<CDialogSSRSubscriptions>(nullptr); },
         {1177, 1178, 1175, 1059, 1058}},
        {"edit subscription",
         [] {
             return std::make_unique<CDialogEditSSRSubscription>(L"http://s.example/a", L"G", 1, L"",
                                                                 "10.0.0.1", 1080, nullptr);
         },
         {IDOK, 1177, 1178}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDialog> dlg = c.make();
        // The script runs inside the dialog's modal loop and ends it with IDCANCEL so that
        // RunModalScript returns.
        RunModalScript(*dlg, [&](CDialog& d) {
            for (int id : c.ids) ExpectSkinButton(d, id);
            d.EndDialog(IDCANCEL);
        });
    }
    // The link popup of the SS/SSR dialog: OK and Cancel.
    CDialogAddNewSSRProxy ssr(0, nullptr);
    RunModalScript(ssr, [&](CDialog& d) {
        // Clicking control 1017 shows the link popup. Its visibility is asserted before its two
        // buttons are checked.
        ClickItem(d, 1017);
        CDialogAddFromLink* popup = ssr.GetLinkPopup();
        ASSERT_TRUE(popup->IsWindowVisible());
        ExpectSkinButton(*popup, IDOK);
        ExpectSkinButton(*popup, IDCANCEL);
        d.EndDialog(IDCANCEL);
    });
    SetCursorOverride(false);
}

// A text list of the node dialogs: rows 20 high whose selected fill starts
// 6 pixels in.
void ExpectTextCombo(CDialog& d, int id) {
    SCOPED_TRACE("combo " + std::to_string(id));
    // The cast fails for a plain combo, which is how the test tells the two apart.
    auto* combo = dynamic_cast<CComboBoxVantleText*>(d.GetDlgItem(id));
    ASSERT_TRUE(combo) << "a plain combo";
    ASSERT_GT(combo->GetCount(), 0);
    EXPECT_EQ(combo->GetItemHeight(0), 20);
    QImage row = combo->RenderListRow(0, 200, true);
    // With a 200-wide selected row, x = 3 lies in the unfilled margin and x = 8 inside the fill.
    EXPECT_EQ(Px(row, 3, 10), Rgb(RGB(255, 255, 255)));
    EXPECT_EQ(Px(row, 8, 2), Rgb(RGB(100, 100, 100)));
}

// The country list: one row per country of the table, in its order, each
// with its translated name and its own flag from strip 139 at x = 4.
void ExpectCountryCombo(CDialog& d) {
    auto* combo = dynamic_cast<CComboBoxVantleAddProxy*>(d.GetDlgItem(1025));
    ASSERT_TRUE(combo) << "a plain combo";
    // The table, the list rows and the image list must all hold the same 41 entries, so row i and
    // flag i belong to country i.
    ASSERT_EQ(GetCountryCount(), 41);
    ASSERT_EQ(combo->GetCount(), 41);
    ASSERT_TRUE(combo->ImageList());
    ASSERT_EQ(combo->ImageList()->GetImageCount(), 41);
    // The open list's rows, one under the other, for a look at the flags.
    QImage sheet(200, 41 * 20, QImage::Format_RGB32);
    QPainter painter(&sheet);
    // Only row 0 is drawn selected. The sheet is saved as a screenshot for viewing and is not
    // checked.
    for (int i = 0; i < 41; ++i) painter.drawImage(0, i * 20, combo->RenderListRow(i, 200, i == 0));
    painter.end();
    QDir().mkpath(QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots"));
    sheet.save(QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots/country-list.png"));
    for (int i = 0; i < 41; ++i) {
        SCOPED_TRACE("country " + std::to_string(i));
        EXPECT_EQ(combo->GetLBText(i), Utf8ToWideString(GetCountryName(i).c_str()));
        QImage row = combo->RenderListRow(i, 200, false);
        QImage flag = combo->ImageList()->GetIcon(i).convertToFormat(QImage::Format_ARGB32);
        int same = 0, opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Translucent flag pixels blend with the row behind them, so only fully opaque
                // ones are compared. Px yields a colour without alpha, so the flag pixel is masked
                // to its low 24 bits.
                if (qAlpha(flag.pixel(x, y)) < 255) continue;
                ++opaque;
                same += Px(row, 4 + x, 1 + y) == (flag.pixel(x, y) & 0xFFFFFF);
            }
        // More than 100 opaque pixels are required so that an empty icon cannot pass by matching
        // nothing.
        EXPECT_GT(opaque, 100);
        EXPECT_EQ(same, opaque);
    }
}

TEST_F(NamedControlsTest, NodeDialogsListCountriesWithFlagsAndTextRows) {
    CDialogAddNewSSRProxy ssr(0, nullptr);
    RunModalScript(ssr, [&](CDialog& d) {
        ExpectCountryCombo(d);
        for (int id : {1149, 1010, 1012}) ExpectTextCombo(d, id);
        // Rows keep their table records: picking a protocol that takes a
        // parameter enables its edit.
        PickComboRow(d, 1010, 2);
        EXPECT_TRUE(d.GetDlgItem(1011)->IsWindowEnabled());
        PickComboRow(d, 1010, 0);
        EXPECT_FALSE(d.GetDlgItem(1011)->IsWindowEnabled());
        d.EndDialog(IDCANCEL);
    });
    CDialogAddNewSOCKSProxy socks(0, nullptr);
    RunModalScript(socks, [&](CDialog& d) {
        ExpectCountryCombo(d);
        ExpectTextCombo(d, 1023);
        // The SOCKS dialog's protocol list shows "SOCKS 5".
        EXPECT_EQ(GetItemText(d, 1023), L"SOCKS 5");
        d.EndDialog(IDCANCEL);
    });
}

TEST_F(NamedControlsTest, ManagementDialogListsAreTextRows) {
    const std::vector<ButtonCase> cases = {
        {"settings", [] { return std::make_unique<CDialogSettings>(nullptr); }, {1117}},
        {"routes", [] { return std::make_unique<CDialogAdditionalRouteMgr>(nullptr); }, {1051}},
        {"events", [] { return std::make_unique<CDialogEventsMgr>(nullptr); }, {1190, 1187}},
        {"subscriptions", [] { return std::make_unique<CDialogSSRSubscriptions>(nullptr); }, {1184}},
        {"edit subscription",
         [] {
             return std::make_unique<CDialogEditSSRSubscription>(L"http://s.example/a", L"G", 2, L"", "", 0,
                                                                 nullptr);
         },
         {1184}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDialog> dlg = c.make();
        RunModalScript(*dlg, [&](CDialog& d) {
            for (int id : c.ids) ExpectTextCombo(d, id);
            d.EndDialog(IDCANCEL);
        });
    }
}

TEST_F(NamedControlsTest, SettingsRecommendationIsBlueAndTheDelayStepsWithinItsRange) {
    // Auto-connect starts off, so the delay controls begin disabled.
    CSettings::GetInstance().AutomaticallyEstablishConnection = 0;
    CDialogSettings dlg(nullptr);
    dlg.SetServiceConfReset([] {});
    int result = RunModalScript(dlg, [&](CDialog& d) {
        auto* note = dynamic_cast<CXColorStatic*>(d.GetDlgItem(1173));
        ASSERT_TRUE(note) << "a plain static";
        note->SetWindowText(L"Recommend proxifying this DNS server");
        QApplication::processEvents();
        QImage img = note->Grab().convertToFormat(QImage::Format_RGB32);
        int blue = 0, other = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                QRgb p = Px(img, x, y);
                // Pure blue text anti-aliased onto white keeps red equal to green with blue above
                // both. Edge pixels therefore count as blue, and any other colour is counted as
                // other.
                if (p == Rgb(RGB(255, 255, 255))) continue;
                (qRed(p) == qGreen(p) && qBlue(p) > qRed(p) ? blue : other)++;
            }
        EXPECT_GT(blue, 30) << "no blue text";
        EXPECT_EQ(other, 0) << "a colour that is neither the blue text nor the white ground";

        auto* spin = dynamic_cast<CSpinButtonCtrl*>(d.GetDlgItem(1179));
        ASSERT_TRUE(spin) << "no up-down control";
        // The up-down control is tied to edit 1180 and limited to 1 through 300.
        EXPECT_EQ(spin->GetBuddy(), d.GetDlgItem(1180));
        int lower = 0, upper = 0;
        spin->GetRange(lower, upper);
        EXPECT_EQ(lower, 1);
        EXPECT_EQ(upper, 300);
        CRect r;
        spin->GetClientRect(&r);
        auto click = [&](bool up) {
            // A press and a release are sent straight to WindowProc at the horizontal centre. y =
            // 1 hits the upper half, and height - 2 hits the lower half.
            spin->WindowProc(WM_LBUTTONDOWN, 0, MAKELPARAM(r.Width() / 2, up ? 1 : r.Height() - 2));
            spin->WindowProc(WM_LBUTTONUP, 0, MAKELPARAM(r.Width() / 2, up ? 1 : r.Height() - 2));
        };
        // Follows the auto-connect box, as the edit does.
        EXPECT_FALSE(spin->IsWindowEnabled());
        // While the control is disabled the click leaves the text at 10. Clicking 1077 enables it.
        click(true);
        EXPECT_EQ(GetItemText(d, 1180), L"10");
        ClickItem(d, 1077);
        EXPECT_TRUE(spin->IsWindowEnabled());
        // The table of steps: start text, direction, text after the click.
        struct Step {
            const wchar_t* from;
            bool up;
            const wchar_t* to;
        } steps[] = {
            {L"10", true, L"11"},  {L"10", false, L"9"}, {L"299", true, L"300"},  {L"300", true, L"1"},
            {L"1", false, L"300"}, {L"2", false, L"1"},  {L"500", false, L"299"}, {L"x", true, L"2"},
        };
        for (const Step& s : steps) {
            SetItemText(d, 1180, s.from);
            click(s.up);
            EXPECT_EQ(GetItemText(d, 1180), s.to) << "from " << QString::fromWCharArray(s.from).toStdString();
        }
        SetItemText(d, 1180, L"299");
        click(true);
        ClickItem(d, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(CSettings::GetInstance().DelayedConnect, 300);
}

TEST_F(NamedControlsTest, BatchAddTakesItsLinksFromAnEditExThatSelectsAll) {
    CDialogBatchAddFromLink batch(nullptr);
    RunModalScript(batch, [&](CDialog& d) {
        auto* edit = dynamic_cast<CEditEx*>(d.GetDlgItem(1032));
        ASSERT_TRUE(edit) << "not a CEditEx";
        SetItemText(d, 1032, L"ss://one\nss://two");
        auto* text = qobject_cast<QTextEdit*>(edit->GetWidget());
        ASSERT_TRUE(text);
        // PreTranslateKey reports the key as handled, and the selection then covers the whole
        // text.
        EXPECT_TRUE(edit->PreTranslateKey(65, true, false));
        EXPECT_EQ(text->textCursor().selectedText().size(), text->toPlainText().size());
        // A double click on the text selects all of it, not a word.
        text->moveCursor(QTextCursor::Start);
        QWidget* view = text->viewport();
        QPointF at(4, 4);
        QMouseEvent dbl(QEvent::MouseButtonDblClick, at, view->mapToGlobal(at), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &dbl);
        EXPECT_EQ(text->textCursor().selectedText().size(), text->toPlainText().size());
        d.EndDialog(IDCANCEL);
    });
}

TEST(NamedControls, LoadingOverlayTextIsAColouredStaticCentredOnWhite) {
    CDialogLoadingPage overlay(225, nullptr, L"Page is loading, please wait...");
    // The overlay is created as a plain window, not run modally, so the test grabs it directly and
    // destroys it at the end.
    ASSERT_TRUE(overlay.Create());
    auto* text = dynamic_cast<CXColorStatic*>(overlay.GetDlgItem(1002));
    ASSERT_TRUE(text) << "a plain static";
    EXPECT_EQ(text->BackgroundColor(), RGB(255, 255, 255));
    EXPECT_EQ(text->TextColor(), GetSysColor(COLOR_BTNTEXT));
    QApplication::processEvents();
    QImage img = text->Grab().convertToFormat(QImage::Format_RGB32);
    // Finds the horizontal extent of every pixel that is not white. The assertion that follows
    // requires some text to exist.
    int left = img.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (Px(img, x, y) != Rgb(RGB(255, 255, 255))) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0) << "no text";
    // Centred: the margins on both sides differ by a few pixels at most.
    EXPECT_LE(std::abs(left - (img.width() - 1 - right)), 3);
    overlay.DestroyWindow();
}

}  // namespace
