// Owner-drawn menu items: sizes and pixels of the flat look.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include "UiTestSupport.h"
#include "ui/controls/VornMenu.h"
#include "ui/platform/SysColors.h"

namespace {

// Measures the item first so the memory DC is exactly that item's height. It then draws the item
// into (0, 0, width, h) with the given owner-draw state bits. The result is returned as a deep
// copy, so it outlives the DC that is destroyed on return. The default width of 200 is what the
// probes at x = 150 and the tab-alignment check assume.
QImage DrawOne(const VornMenu& m, size_t index, UINT state, int width = 200) {
    int w, h;
    m.MeasureItem(*m.Items()[index], &w, &h);
    CMemDC dc(width, h);
    m.DrawItem(dc, *m.Items()[index], CRect(0, 0, width, h), state);
    return dc.Image().copy();
}

}  // namespace

// The draw mode is static state shared by every menu, so each test sets it before building its
// menu.
TEST(OwnerDrawnMenu, FlatLookSizesAndColours) {
    VornMenu::SetDrawMode(1);
    VornMenu m;
    ASSERT_TRUE(m.CreatePopupMenu());
    m.AppendItem(L"Settings", 0, 100, 153, 0);
    m.AppendItem(L"ignored", 0, 0, 0, -1);
    m.AppendItem(L"Show\tCtrl+W", 0, 101, 0, -1);
    m.AppendItem(L"Logs", MF_GRAYED, 102, 153, 3);
    ASSERT_EQ(m.Items().size(), 4u);
    EXPECT_TRUE(m.Items()[1]->flags & MF_SEPARATOR);
    EXPECT_EQ(m.Items()[0]->images.size(), 4u);  // icon, two face copies, shadow
    int w, h;
    // A separator measures 3 high and 0 wide, so it never widens the popup. The text item with an
    // image measures 23 high.
    m.MeasureItem(*m.Items()[1], &w, &h);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(w, 0);
    m.MeasureItem(*m.Items()[0], &w, &h);
    EXPECT_EQ(h, 23);

    // The expected colours are built from the system palette with the class's own Darken and
    // Lighten helpers: window colour darkened by 0.02, button face lightened by 0.25, highlight
    // lightened by 0.85.
    const COLORREF menuBg = VornMenu::Darken(0.02, GetSysColor(COLOR_WINDOW));
    const COLORREF column = VornMenu::Lighten(0.25, GetSysColor(COLOR_BTNFACE));
    const COLORREF selFill = VornMenu::Lighten(0.85, GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(menuBg, RGB(249, 249, 249));
    QImage normal = DrawOne(m, 0, 0);
    // At y = 10, about mid-height of the 23-pixel item, x = 22 falls in the icon column and x =
    // 150 in the body to its right.
    EXPECT_EQ(Px(normal, 22, 10), Rgb(column));
    EXPECT_EQ(Px(normal, 150, 10), Rgb(menuBg));
    QImage selected = DrawOne(m, 0, ODS_SELECTED);
    EXPECT_EQ(Px(selected, 150, 10), Rgb(selFill));
    // The selected body takes the light fill, while the corner pixel (0, 0) keeps the full
    // highlight colour.
    EXPECT_EQ(Px(selected, 0, 0), Rgb(GetSysColor(COLOR_HIGHLIGHT)));
    // A grayed item under the mouse shows no selection box.
    QImage grayed = DrawOne(m, 3, ODS_GRAYED | ODS_SELECTED);
    EXPECT_EQ(Px(grayed, 150, 10), Rgb(menuBg));

    // Text after the tab is right-aligned 16 pixels before the right edge.
    QImage tab = DrawOne(m, 2, 0, 200);
    // Ink is any pixel with gray below 128, scanned from x = 31 onward. The result is the
    // horizontal extent of the label and the shortcut text.
    int rightmostInk = -1, leftmostInk = 1000;
    for (int x = 31; x < 200; ++x)
        for (int y = 0; y < tab.height(); ++y)
            if (qGray(tab.pixel(x, y)) < 128) {
                rightmostInk = std::max(rightmostInk, x);
                leftmostInk = std::min(leftmostInk, x);
            }
    // In a 200-wide item the shortcut's last ink must fall between x = 180 and x = 184, and the
    // label must start by x = 34.
    EXPECT_LE(rightmostInk, 200 - 16);
    EXPECT_GE(rightmostInk, 200 - 16 - 4);
    EXPECT_LE(leftmostInk, 34);
}

// Draw mode 0 gives an item height of the larger of 20 and the system menu height. A checked item
// keeps the plain menu colour at (150, 5). Mode 1 is set again at the end because the mode
// outlives the test.
TEST(OwnerDrawnMenu, ClassicLookAndCheckMarks) {
    VornMenu::SetDrawMode(0);
    VornMenu m;
    m.CreatePopupMenu();
    m.AppendItem(L"Check", MF_CHECKED, 5, 0, -1);
    int w, h;
    m.MeasureItem(*m.Items()[0], &w, &h);
    EXPECT_EQ(h, std::max(20, GetSystemMetrics(SM_CYMENU)));
    QImage img = DrawOne(m, 0, ODS_CHECKED);
    EXPECT_EQ(Px(img, 150, 5), Rgb(GetSysColor(COLOR_MENU)));
    VornMenu::SetDrawMode(1);
}

TEST(OwnerDrawnMenu, KeyboardChoosesAndTheLongestItemKeepsAMargin) {
    VornMenu::SetDrawMode(1);
    VornMenu m;
    ASSERT_TRUE(m.CreatePopupMenu());
    m.AppendItem(L"Settings", 0, 100, 153, 0);
    m.AppendItem(L"", 0, 0, 0, -1);
    m.AppendItem(L"Logs", MF_GRAYED, 101, 0, -1);
    m.AppendItem(L"Show main window...", 0, 102, 0, -1);
    // Queues a zero-delay timer that fires once TrackPopupMenu's modal loop is running. It finds
    // the active popup and sends it each key in turn. TrackPopupMenu returns the chosen command
    // id, or 0 on Escape. Traced: Down selects 100, and a second Down skips the separator and
    // grayed Logs to reach 102. Up from no selection wraps to 102, and a second Up goes back past
    // Logs and the separator to 100.
    auto keys = [&](std::vector<int> presses) {
        QTimer::singleShot(0, [presses] {
            QWidget* popup = QApplication::activePopupWidget();
            ASSERT_NE(popup, nullptr);
            for (int key : presses) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(popup, &press);
            }
        });
        return m.TrackPopupMenu(CPoint(10, 10), nullptr);
    };
    // Down skips the separator and the grayed item; Up wraps to the last.
    EXPECT_EQ(keys({Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}), 102u);
    EXPECT_EQ(keys({Qt::Key_Up, Qt::Key_Up, Qt::Key_Enter}), 100u);
    EXPECT_EQ(keys({Qt::Key_Down, Qt::Key_Escape}), 0u);

    // The longest text ends at least the margin before the popup's edge.
    int longest, h;
    // Item 3 has the longest text, so its measured width plus kRightMargin is the popup width.
    m.MeasureItem(*m.Items()[3], &longest, &h);
    EXPECT_EQ(m.PopupWidth(), longest + VornMenu::kRightMargin);
    QImage img(m.PopupWidth(), 200, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        CDC dc(&p);
        m.DrawPreview(dc, -1);
    }
    // Item 3's band starts at the summed heights of items 0 to 2, and only that band is scanned
    // for ink.
    int top = 0;
    for (size_t i = 0; i < 3; ++i) {
        int w, ih;
        m.MeasureItem(*m.Items()[i], &w, &ih);
        top += ih;
    }
    int rightmostInk = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = top; y < top + h; ++y)
            if (qGray(img.pixel(x, y)) < 128) rightmostInk = std::max(rightmostInk, x);
    // Ink past x = 31 shows the text was drawn beyond the icon column.
    EXPECT_GT(rightmostInk, 31);
    EXPECT_LE(rightmostInk, img.width() - VornMenu::kRightMargin);
}
