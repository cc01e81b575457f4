// Skinned and custom controls: states read back from their pixels.
#include <gtest/gtest.h>
#include <QLineEdit>
#include <QTimer>

#include "UiTestSupport.h"
#include "ui/controls/BmpButton.h"
#include "ui/controls/ButtonST.h"
#include "ui/controls/SkinButton.h"
#include "ui/controls/SkinCheckBox.h"
#include "ui/controls/SkinEdit.h"
#include "ui/platform/Resources.h"
#include "ui/platform/SysColors.h"
#include "ui/skin/SkinDialog.h"
#include "ui/skin/SkinResources.h"

namespace {

const DialogTemplate kControls = {
    WS_CAPTION | WS_SYSMENU,
    200,
    100,
    L"Controls",
    {
        {L"BUTTON", L"Go", 10, 4, 4, 60, 16, BS_PUSHBUTTON},
        {L"BUTTON", L"Check", 11, 4, 24, 80, 12, BS_AUTOCHECKBOX},
        {L"BUTTON", L"Left", 12, 100, 24, 80, 12, BS_AUTOCHECKBOX | BS_LEFTTEXT},
        {L"EDIT", L"abc", 13, 4, 40, 80, 14, ES_READONLY},
        {L"EDIT", L"secret", 14, 100, 40, 80, 14, ES_PASSWORD},
        {L"BUTTON", L"", 15, 4, 60, 30, 20, BS_PUSHBUTTON},
        {L"BUTTON", L"Add", 16, 40, 60, 60, 20, BS_PUSHBUTTON},
        {L"BUTTON", L"", 17, 110, 60, 30, 20, BS_PUSHBUTTON},
    },
};

struct ControlsDialog : CSkinDialog {
    ControlsDialog() : CSkinDialog(&kControls, nullptr) {}
    CSkinButton go;
    CSkinCheckBox check, left;
    CSkinEdit readOnly, password;
    CBmpButton bmp;
    CButtonST add, iconOnly;
    BOOL OnInitDialog() override {
        CSkinDialog::OnInitDialog();
        SubclassDlgItem(10, &go);
        SubclassDlgItem(11, &check);
        SubclassDlgItem(12, &left);
        SubclassDlgItem(13, &readOnly);
        SubclassDlgItem(14, &password);
        SubclassDlgItem(15, &bmp);
        SubclassDlgItem(16, &add);
        SubclassDlgItem(17, &iconOnly);
        return TRUE;
    }
};

QImage Shot(CWnd& w) { return w.Grab().convertToFormat(QImage::Format_RGB32); }

// Where the cursor must be to hover over a control.
CPoint Over(CWnd& w) {
    CRect r;
    w.GetWindowRect(&r);
    return CPoint(r.left + 2, r.top + 2);
}

}  // namespace

TEST(SkinControls, ButtonRowFollowsHoverAndPress) {
    LoadDefaultSkin();
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    const SkinButtonSection& b = g_skin().button;
    QWidget* w = dlg.go.GetWidget();
    int x = w->width() / 2, y = w->height() / 2 - 6;  // the face above the text
    // The state rows are stretched to the button's height: the source row of y.
    auto rowPixel = [&](int row) {
        return Px(b.bitmap, 3, row * b.stateHeight + (2 * y + 1) * b.stateHeight / (2 * w->height()));
    };
    SetCursorOverride(true, CPoint(-500, -500));
    EXPECT_EQ(Px(Shot(dlg.go), 3, y), rowPixel(0));
    // Keyboard press with the mouse elsewhere: still the normal row.
    dlg.go.WindowProc(WM_KEYDOWN, 0x20, 0);
    EXPECT_EQ(Px(Shot(dlg.go), 3, y), rowPixel(0));
    dlg.go.WindowProc(WM_KEYUP, 0x20, 0);
    // Hover, then pressed under the mouse.
    SetCursorOverride(true, Over(dlg.go));
    dlg.go.WindowProc(WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    EXPECT_TRUE(dlg.go.IsHovering());
    EXPECT_EQ(Px(Shot(dlg.go), 3, y), rowPixel(1));
    dlg.go.WindowProc(WM_LBUTTONDOWN, 0, MAKELPARAM(x, 2));
    EXPECT_EQ(Px(Shot(dlg.go), 3, y), rowPixel(2));
    dlg.go.WindowProc(WM_LBUTTONUP, 0, MAKELPARAM(x, 2));
    // The mouse leaves fast: the 10 ms timer ends the hover without a move.
    SetCursorOverride(true, CPoint(-500, -500));
    EXPECT_TRUE(SpinUntil([&] { return !dlg.go.IsHovering(); }));
    dlg.go.EnableWindow(FALSE);
    EXPECT_EQ(Px(Shot(dlg.go), 3, y), rowPixel(3));
    SetCursorOverride(false);
}

TEST(SkinControls, WithoutTheSkinButtonsAndCheckBoxesDrawAsTheSystemOnes) {
    SkinReset();
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    Shot(dlg.go);
    EXPECT_NE(dlg.go.GetStyle() & BS_TYPEMASK, BS_OWNERDRAW);
    // A plain system check box: not blank, and its box is drawn at the left.
    QImage img = Shot(dlg.check);
    int drawn = 0;
    for (int x = 0; x < 14; ++x)
        for (int y = 0; y < img.height(); ++y) drawn += Px(img, x, y) != Px(img, img.width() - 1, 0);
    EXPECT_GT(drawn, 10);
}

TEST(SkinControls, DisabledSystemButtonTextIsGrey) {
    SkinReset();
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    auto darkest = [&] {
        QImage img = Shot(dlg.go);
        int least = 255;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                least = std::min(least, QColor(img.pixel(x, y)).lightness());
        return least;
    };
    Shot(dlg.go);  // the first paint turns it into a system button
    int enabled = darkest();
    dlg.go.EnableWindow(FALSE);
    EXPECT_GT(darkest(), enabled + 40);
}

TEST(SkinControls, CheckBoxCellsAndLeftText) {
    LoadDefaultSkin();
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    const SkinCheckBoxSection& c = g_skin().checkBox;
    EXPECT_TRUE(dlg.check.IsCheckBoxMode());
    dlg.check.SendMessage(BM_SETCHECK, BST_INDETERMINATE);
    EXPECT_EQ(dlg.check.SendMessage(BM_GETCHECK), 1);
    EXPECT_EQ(dlg.check.CellIndex(0), 5);
    EXPECT_EQ(dlg.check.CellIndex(ODS_SELECTED), 7);
    EXPECT_EQ(dlg.check.CellIndex(ODS_DISABLED | ODS_SELECTED), 8);
    // A click toggles; a double click counts as two.
    dlg.check.Click();
    EXPECT_EQ(dlg.check.GetCheck(), 0);
    QWidget* w = dlg.check.GetWidget();
    int midY = w->height() / 2 - 6;
    QImage img = Shot(dlg.check);
    // Unchecked normal cell (1) at x = 0; checked cell drawn after a toggle.
    EXPECT_EQ(Px(img, 1, midY + 1), Px(c.bitmap, 1, 1));
    // BS_LEFTTEXT: the box sits 13 pixels left of the right edge.
    QWidget* lw = dlg.left.GetWidget();
    QImage left = Shot(dlg.left);
    EXPECT_EQ(Px(left, lw->width() - 13 + 1, lw->height() / 2 - 6 + 1), Px(c.bitmap, 1, 1));
}

TEST(SkinControls, EditBorderAndText) {
    LoadDefaultSkin();
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    QImage ro = Shot(dlg.readOnly);
    QWidget* w = dlg.readOnly.GetWidget();
    EXPECT_EQ(Px(ro, w->width() / 2, 0), Rgb(RGB(232, 222, 222)));
    EXPECT_EQ(Px(ro, w->width() - 3, w->height() / 2), Rgb(g_skin().edit.backgroundDisableColor));
    // Hovering a read-only edit changes nothing.
    dlg.readOnly.WindowProc(WM_MOUSEMOVE, 0, 0);
    EXPECT_EQ(Px(Shot(dlg.readOnly), w->width() / 2, 0), Rgb(RGB(232, 222, 222)));
    // A normal edit takes the hover colour.
    QImage pw = Shot(dlg.password);
    EXPECT_EQ(Px(pw, w->width() / 2, 0), Rgb(g_skin().edit.midColor));
    dlg.password.WindowProc(WM_MOUSEMOVE, 0, 0);
    EXPECT_EQ(Px(Shot(dlg.password), w->width() / 2, 0), Rgb(g_skin().edit.hoverMidColor));
    EXPECT_EQ(dlg.password.GetWindowText(), L"secret");
    // An empty edit without focus shows its cue banner in grey.
    auto inked = [&](const QImage& img) {
        int n = 0;
        for (int y = 4; y < img.height() - 2; ++y)
            for (int x = 6; x < img.width() - 2; ++x) n += QColor(img.pixel(x, y)).lightness() < 200;
        return n;
    };
    auto* line = qobject_cast<QLineEdit*>(dlg.password.GetWidget());
    ASSERT_NE(line, nullptr);
    dlg.password.SetWindowText(L"");
    EXPECT_EQ(inked(Shot(dlg.password)), 0);
    line->setPlaceholderText("Enter your password");
    EXPECT_GT(inked(Shot(dlg.password)), 10);
    SkinReset();
    // Without the edit section no border is drawn.
    EXPECT_NE(Px(Shot(dlg.password), w->width() / 2, 0), Rgb(g_skin().edit.midColor));
}

TEST(SkinControls, BitmapButtonStates) {
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(dlg.bmp.SetBitmap(240, true));
    QImage bitmap = LoadBitmapResource(240);
    EXPECT_EQ(dlg.bmp.StateHeight(), bitmap.height() / 4);
    EXPECT_EQ(dlg.bmp.GetWidget()->size(), QSize(bitmap.width(), bitmap.height() / 4));
    int mid = bitmap.width() / 2 - 8;
    SetCursorOverride(true, CPoint(-500, -500));
    EXPECT_EQ(Px(Shot(dlg.bmp), mid, 4), Px(bitmap, mid, 4));
    SetCursorOverride(true, Over(dlg.bmp));
    dlg.bmp.WindowProc(WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    EXPECT_EQ(Px(Shot(dlg.bmp), mid, 4), Px(bitmap, mid, dlg.bmp.StateHeight() + 4));
    dlg.bmp.EnableWindow(FALSE);
    EXPECT_EQ(Px(Shot(dlg.bmp), mid, 4), Px(bitmap, mid, 3 * dlg.bmp.StateHeight() + 4));
    SetCursorOverride(false);
}

TEST(SkinControls, IconButtonCopiesSlotsAndPress) {
    ControlsDialog dlg;
    ASSERT_TRUE(dlg.Create());
    QImage icon(4, 1, QImage::Format_ARGB32);
    icon.setPixel(0, 0, qRgba(0, 0, 0, 255));
    icon.setPixel(1, 0, qRgba(100, 200, 50, 255));
    icon.setPixel(2, 0, qRgba(255, 255, 255, 0));
    icon.setPixel(3, 0, qRgba(200, 100, 40, 255));
    QImage grey = CButtonST::GreyCopy(icon), darker = CButtonST::DarkerCopy(icon);
    EXPECT_EQ(grey.pixel(0, 0), qRgba(0, 0, 0, 255));
    EXPECT_EQ(qRed(grey.pixel(1, 0)), int(0.299 * 100 + 0.587 * 200 + 0.114 * 50));
    EXPECT_EQ(qAlpha(grey.pixel(2, 0)), 0);
    EXPECT_EQ(qRed(darker.pixel(3, 0)), 150);
    EXPECT_EQ(qGreen(darker.pixel(3, 0)), 75);

    // Only a first icon: it stands in for every state.
    QImage first = LoadIconResource(149, 16);
    dlg.add.SetIcons(first, QImage(), CButtonST::kNone, QImage(), CButtonST::kNone);
    EXPECT_EQ(dlg.add.IconSlot(true, false), 0);
    dlg.add.SetIconsFromResources(149, 149, CButtonST::kGreyCopy);
    EXPECT_FALSE(dlg.add.Icon(2).isNull());
    EXPECT_EQ(dlg.add.IconSlot(false, true), 2);

    // Icon without caption is centred; pressing shifts it by one pixel.
    dlg.iconOnly.SetIcons(first, first, CButtonST::kNone, QImage(), CButtonST::kNone);
    QWidget* w = dlg.iconOnly.GetWidget();
    SetCursorOverride(true, CPoint(-500, -500));
    QImage normal = Shot(dlg.iconOnly);
    dlg.iconOnly.WindowProc(WM_LBUTTONDOWN, 0, MAKELPARAM(3, 3));
    QImage pressed = Shot(dlg.iconOnly);
    int ix = (w->width() - first.width()) / 2 + first.width() / 2,
        iy = (w->height() - first.height()) / 2 + 2;
    EXPECT_EQ(Px(pressed, ix + 1, iy + 1), Px(normal, ix, iy));
    // The sunken frame: shadow at the top-left.
    EXPECT_EQ(Px(pressed, 0, 0), Rgb(GetSysColor(COLOR_BTNSHADOW)));
    dlg.iconOnly.WindowProc(WM_LBUTTONUP, 0, MAKELPARAM(3, 3));
    SetCursorOverride(false);
}
