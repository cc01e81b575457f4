// The skinned frame: geometry around the template's client area, pixels of
// its pieces, system-button slots and hit tests, and release handling.
#include <gtest/gtest.h>
#include <QTimer>

#include "UiTestSupport.h"
#include "ui/platform/Wnd.h"
#include "ui/skin/SkinDialog.h"
#include "ui/skin/SkinResources.h"

namespace {

// Only the style differs between tests: the template is always 120 by 60 dialog units, titled
// "Frame", with one STATIC child of id 100, so every client area has the same pixel size.
DialogTemplate Template(DWORD style) {
    return {style, 120, 60, L"Frame", {{L"STATIC", L"x", 100, 4, 4, 20, 10, 0}}};
}

// Copies the four dialog-section bitmaps the frame is painted from, so expected pixels come from
// the source images. It reads g_skin() when constructed, so it must be built after
// LoadDefaultSkin.
struct Probe {
    QImage title, sysButton, border, bottom;
    Probe() {
        const SkinDialogSection& d = g_skin().dialog;
        title = d.title;
        sysButton = d.sysButton;
        border = d.leftRightBorder;
        bottom = d.bottomBorder;
    }
};

}  // namespace

TEST(SkinFrame, FrameIsAddedAroundTheClientAreaAndPaintsTheSkinPieces) {
    LoadDefaultSkin();
    const SkinDialogSection& d = g_skin().dialog;
    DialogTemplate t = Template(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
    CSkinDialog dlg(&t, nullptr);
    ASSERT_TRUE(dlg.Create());
    QWidget* w = dlg.GetWidget();
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(w->width(), DluToPixelsX(120) + 2 * d.BorderWidth());
    EXPECT_EQ(w->height(), DluToPixelsY(60) + d.titleHeight + d.bottomHeight);
    CRect client;
    dlg.GetClientRect(&client);
    EXPECT_EQ(client.Width(), DluToPixelsX(120));

    // Parks the cursor far outside the window so no system button is hovered and the grab shows
    // each button's normal cell.
    SetCursorOverride(true, CPoint(-1000, -1000), false);
    QImage img = dlg.Grab().convertToFormat(QImage::Format_RGB32);
    Probe p;
    // Left piece, stretched middle, right piece of the title bitmap.
    EXPECT_EQ(Px(img, 0, 20), Px(p.title, 0, 20));
    // The window's middle column lies in the stretched part of the title, which repeats title
    // column titleLeftWidth, the first column after the left piece.
    EXPECT_EQ(Px(img, w->width() / 2, 2), Px(p.title, d.titleLeftWidth, 2));
    EXPECT_EQ(Px(img, w->width() - 1, 20), Px(p.title, d.titleWidth - 1, 20));
    // Side borders from the top row of each half; the bottom border.
    EXPECT_EQ(Px(img, 0, d.titleHeight + 10), Px(p.border, 0, 0));
    // The border bitmap holds the left half and then the right half side by side, so the window's
    // last column matches border column BorderWidth().
    EXPECT_EQ(Px(img, w->width() - 1, d.titleHeight + 10), Px(p.border, d.BorderWidth(), 0));
    EXPECT_EQ(Px(img, w->width() / 2, w->height() - 2), Px(p.bottom, d.BorderWidth(), d.bottomHeight - 1));
    // Close button's normal cell (column 3, row 0) at its slot.
    int cx = w->width() - d.closeOffset + d.cellWidth / 2, cy = d.systemButtonTop + d.cellHeight / 2;
    EXPECT_EQ(Px(img, cx, cy), Px(p.sysButton, 3 * d.cellWidth + d.cellWidth / 2, d.cellHeight / 2));

    // Hover over the close slot shows row 1.
    CRect close = dlg.GetSysButtonRect(0);
    SetCursorOverride(true, CPoint(close.left + 2, close.top + 2), false);
    img = dlg.Grab().convertToFormat(QImage::Format_RGB32);
    // Two pixels into the cell, read from row 1 (starting at cellHeight) of the same close column.
    EXPECT_EQ(Px(img, w->width() - d.closeOffset + 2, d.systemButtonTop + 2),
              Px(p.sysButton, 3 * d.cellWidth + 2, d.cellHeight + 2));
    // Drops the override so later code sees the real cursor again.
    SetCursorOverride(false);
}

TEST(SkinFrame, SlotsAndHitTests) {
    LoadDefaultSkin();
    const SkinDialogSection& d = g_skin().dialog;
    // Slots count from the right edge: 0 is close. With both boxes, 1 is maximize and 2 is
    // minimize. A slot with no button in it hit-tests as caption.
    struct Case {
        DWORD style;
        int slot;
        LRESULT hit;
    } cases[] = {
        {WS_CAPTION | WS_SYSMENU, 0, HTCLOSE},
        {WS_CAPTION | WS_SYSMENU, 1, HTCAPTION},
        {WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 1, HTMAXBUTTON},
        {WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 2, HTMINBUTTON},
        // Minimize without maximize moves into the maximize slot.
        {WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 1, HTMINBUTTON},
        {WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 2, HTCAPTION},
    };
    for (const Case& c : cases) {
        DialogTemplate t = Template(c.style);
        CSkinDialog dlg(&t, nullptr);
        ASSERT_TRUE(dlg.Create());
        CRect wr;
        dlg.GetWindowRect(&wr);
        CRect slot = dlg.GetSysButtonRect(c.slot);
        EXPECT_EQ(slot.Width(), d.cellWidth);
        EXPECT_EQ(slot.top, wr.top + d.systemButtonTop);
        // One pixel inside the slot's top-left corner. MAKELPARAM packs x into the low word and y
        // into the high word.
        LPARAM at = MAKELPARAM(slot.left + 1, slot.top + 1);
        EXPECT_EQ(dlg.WindowProc(WM_NCHITTEST, 0, at), c.hit) << c.style << " slot " << c.slot;
    }
}

// The singleShot fires only once DoModal's loop runs. A press on the caption followed by a release
// over close still ends the dialog with IDCANCEL.
TEST(SkinFrame, ReleaseOverCloseClosesWhereverThePressWas) {
    LoadDefaultSkin();
    DialogTemplate t = Template(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    CSkinDialog dlg(&t, nullptr);
    QTimer::singleShot(0, [&] {
        dlg.WindowProc(WM_NCLBUTTONDOWN, HTCAPTION, 0);
        dlg.WindowProc(WM_NCLBUTTONUP, HTCLOSE, 0);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// WS_SYSMENU without WS_CAPTION gets no skin: the dialog is not frameless, and its width is the
// bare client width.
TEST(SkinFrame, CaptionlessAndUnskinnedDialogsKeepTheSystemFrame) {
    LoadDefaultSkin();
    DialogTemplate t = Template(WS_SYSMENU);
    CSkinDialog plain(&t, nullptr);
    ASSERT_TRUE(plain.Create());
    EXPECT_FALSE(plain.IsSkinActive());
    EXPECT_FALSE(plain.GetWidget()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(plain.GetWidget()->width(), DluToPixelsX(120));

    // SkinReset drops the loaded skin, so even a captioned dialog is unskinned, and its hit test
    // at point 0,0 answers HTCAPTION.
    SkinReset();
    DialogTemplate c = Template(WS_CAPTION | WS_SYSMENU);
    CSkinDialog unskinned(&c, nullptr);
    ASSERT_TRUE(unskinned.Create());
    EXPECT_FALSE(unskinned.IsSkinActive());
    EXPECT_EQ(unskinned.WindowProc(WM_NCHITTEST, 0, 0), HTCAPTION);
}

TEST(SkinFrame, RegionIsRoundedOrOnePixelWiderRectangle) {
    LoadDefaultSkin();
    DialogTemplate t = Template(WS_CAPTION | WS_SYSMENU);
    CSkinDialog dlg(&t, nullptr);
    ASSERT_TRUE(dlg.Create());
    QWidget* w = dlg.GetWidget();
    ASSERT_GT(g_skin().dialog.cornerWidth, 0);
    // With rounded corners the region cuts away the corner pixel at 0,0 and keeps the centre.
    EXPECT_FALSE(dlg.Region().contains(QPoint(0, 0)));
    EXPECT_TRUE(dlg.Region().contains(QPoint(w->width() / 2, w->height() / 2)));
    // Writes into the shared skin, so the test calls UpdateRegion for the region to reflect the
    // zero cornerWidth.
    g_skin().dialog.cornerWidth = 0;
    dlg.UpdateRegion();
    // Without corners the region is a plain rectangle one pixel wider than the widget.
    EXPECT_EQ(dlg.Region(), QRegion(0, 0, w->width() + 1, w->height()));
}
