/*
 * Draws a dialog's title bar, side and bottom borders and system buttons from the loaded skin when
 * the dialog has a full caption, and hands everything to CDialog otherwise. Hit testing maps
 * screen points onto the title, the sizing zones and the button cells; button releases post
 * WM_SYSCOMMAND, which the base handling turns into minimise, maximise or close. A rounded window
 * mask is rebuilt on each resize, and skin images are read under the skin lock while painting.
 */
#include "ui/skin/SkinDialog.h"

#include <algorithm>

#include <QPainterPath>
#include <QWidget>

#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

// WS_CAPTION is two style bits, so the test needs both; a template with only one of them stays
// unskinned.
CSkinDialog::CSkinDialog(const DialogTemplate* dialogTemplate, CWnd* parent)
    : CDialog(dialogTemplate, parent) {
    // Known before the window exists, so that the window is made frameless
    // (or not) from the start.
    noSkin_ = (dialogTemplate->style & WS_CAPTION) != WS_CAPTION;
}

bool CSkinDialog::IsSkinActive() const { return !noSkin_ && g_skin().dialogLoaded; }

FrameInsets CSkinDialog::GetFrameInsets() const {
    if (!IsSkinActive()) return {};
    const SkinDialogSection& d = g_skin().dialog;
    return {d.BorderWidth(), d.titleHeight, d.BorderWidth(), d.bottomHeight};
}

BOOL CSkinDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    // The frame is already laid around the template's client area (see
    // GetFrameInsets), so the window keeps the room its controls need.
    DWORD style = GetStyle();
    // Checks the live style again, which may differ from the template's; the button flags below
    // are read whether or not the skin is used.
    if ((style & WS_CAPTION) != WS_CAPTION) noSkin_ = 1;
    if (!noSkin_) UpdateRegion();
    minimizeBox_ = (style & WS_MINIMIZEBOX) ? 1 : 0;
    maximizeBox_ = (style & WS_MAXIMIZEBOX) ? 1 : 0;
    closeBox_ = (style & WS_SYSMENU) ? 1 : 0;
    return TRUE;
}

// Cells are placed from the window's right edge in screen coordinates: right 800, closeOffset 30
// and cellWidth 26 put close at x 770 to 795. Slots 0, 1 and 2 are close, maximise and minimise;
// any other slot gives an empty rectangle that contains no point.
CRect CSkinDialog::GetSysButtonRect(int slot) const {
    const SkinDialogSection& d = g_skin().dialog;
    int offset;
    switch (slot) {
        case 0:
            offset = d.closeOffset;
            break;
        case 1:
            offset = d.maximizeOffset;
            break;
        case 2:
            offset = d.minimizeOffset;
            break;
        default:
            return CRect();
    }
    CRect w;
    GetWindowRect(&w);
    int left = w.right - offset;
    int top = w.top + d.systemButtonTop;
    return CRect(left, top, left + d.cellWidth, top + d.cellHeight);
}

void CSkinDialog::UpdateRegion() {
    QWidget* w = GetWidget();
    if (!w) return;
    int c = g_skin().dialog.cornerWidth;
    QPainterPath path;
    // The radius is half the skin's corner width, e.g. 4 for a width of 8, and 0 gives a plain
    // rectangle. Pixels outside the mask are not shown.
    path.addRoundedRect(QRectF(0, 0, w->width() + 1, w->height()), c / 2.0, c / 2.0);
    region_ = c > 0 ? QRegion(path.toFillPolygon().toPolygon()) : QRegion(0, 0, w->width() + 1, w->height());
    w->setMask(region_);
}

void CSkinDialog::DrawNonClient(CDC& dc) {
    if (!IsSkinActive()) return;
    CNamedLockGuard guard(SkinLock());
    DrawFrame(dc);
}

void CSkinDialog::DrawFrame(CDC& dc) {
    QWidget* widget = GetWidget();
    if (!widget) return;
    const SkinDialogSection& d = g_skin().dialog;
    const int W = widget->width(), H = widget->height();
    const int lw = d.titleLeftWidth, mw = d.titleMidWidth, rw = d.titleRightWidth, tH = d.titleHeight;
    const int bw = d.cellWidth, bh = d.cellHeight, bW = d.BorderWidth(), bH = d.bottomHeight;

    // The title is built offscreen from a left cap, a middle slice stretched to fill and a right
    // cap: with W 400, lw 10 and rw 12 the middle covers x 10 to 387.
    CMemDC title(W, tH);
    title.BitBlt(0, 0, d.title, 0, 0, lw, tH);
    title.StretchBlt(CRect(lw, 0, W - rw, tH), d.title, lw, 0, mw, tH);
    title.BitBlt(W - rw, 0, d.title, lw + mw, 0, rw, tH);

    std::wstring caption = GetWindowText();
    if (!caption.empty()) {
        QImage icon = GetSmallIcon();
        // Text starts past the 16-pixel icon when there is one, and stops before k buttons of bw -
        // 1 pixels each: three buttons of width 26 reserve 75 pixels.
        int k = closeBox_ + maximizeBox_ + minimizeBox_;
        CRect text(icon.isNull() ? lw + 5 : lw + 21, d.titleTextTop, W - k * (bw - 1),
                   d.titleTextTop + tH - 4);
        title.SetTextColor(d.titleTextColor);
        title.SetBkMode(TRANSPARENT);
        title.SelectFont(DefaultGuiFont(boldCaption_ != 0));
        if (!icon.isNull())
            title.StretchBlt(CRect(lw, d.titleTextTop - 2, lw + 16, d.titleTextTop + 14), icon, 0, 0,
                             icon.width(), icon.height());
        UINT fmt =
            DT_SINGLELINE | DT_NOCLIP | DT_NOPREFIX | DT_END_ELLIPSIS | (centreCaption_ ? DT_CENTER : 0);
        title.DrawText(caption, &text, fmt);
    }

    CPoint cursor = GetCursorPos();
    bool down = IsLeftButtonDown();
    // Column picks the glyph in the button sheet (0 minimise, 1 maximise, 2 maximise while zoomed,
    // 3 close); row picks the state: 0 normal, 1 under the cursor, 2 pressed.
    auto drawButton = [&](int column, int slot, int offset) {
        CRect r = GetSysButtonRect(slot);
        int row = 0;
        if (r.PtInRect(cursor)) row = down ? 2 : 1;
        title.BitBlt(W - offset, d.systemButtonTop, d.sysButton, column * bw, row * bh, bw, bh);
    };
    // Without a maximise box the minimise button moves into the maximise slot, next to close;
    // HitTest makes the same slot choice.
    if (minimizeBox_) {
        if (maximizeBox_)
            drawButton(0, 2, d.minimizeOffset);
        else
            drawButton(0, 1, d.maximizeOffset);
    }
    if (maximizeBox_) drawButton(IsZoomed() ? 2 : 1, 1, d.maximizeOffset);
    if (closeBox_) drawButton(3, 0, d.closeOffset);
    dc.BitBlt(0, 0, title.Image(), 0, 0, W, tH);

    // Side borders: the top pixel row of each half, stretched down.
    dc.StretchBlt(CRect(0, tH, bW, H), d.leftRightBorder, 0, 0, bW, 1);
    dc.StretchBlt(CRect(W - bW, tH, W, H), d.leftRightBorder, bW, 0, bW, 1);

    CMemDC bottom(W, bH);
    // The corners are copied and the single source column at x bW is stretched between them; the
    // right corner starts at bW + 1 in the source.
    bottom.BitBlt(0, 0, d.bottomBorder, 0, 0, bW, bH);
    bottom.StretchBlt(CRect(bW, 0, W - bW, bH), d.bottomBorder, bW, 0, 1, bH);
    bottom.BitBlt(W - bW, 0, d.bottomBorder, bW + 1, 0, bW, bH);
    QImage& b = bottom.Image();
    dc.BitBlt(0, H - bH - 1, b, 0, 0, W, bH);
    // The window's last row lies below the border image: repeat its last row.
    dc.BitBlt(0, H - 1, b, 0, bH - 1, W, 1);
}

LRESULT CSkinDialog::HitTest(CPoint screen) {
    CRect w;
    GetWindowRect(&w);
    const SkinDialogSection& d = g_skin().dialog;
    LRESULT hit = HTNOWHERE;
    // Inside the window, points above titleHeight are caption and the rest border: with top 100
    // and titleHeight 24, y 110 is caption.
    if (w.PtInRect(screen)) hit = screen.y < w.top + d.titleHeight ? HTCAPTION : HTBORDER;
    if (w.PtInRect(screen) && (GetStyle() & WS_THICKFRAME)) {
        // A sizing border: the skin's side and bottom borders, at least 4
        // pixels, and the top 4 pixels of the title bar.
        const int side = std::max(d.BorderWidth(), 4), foot = std::max(d.bottomHeight, 4);
        bool left = screen.x < w.left + side, right = screen.x >= w.right - side;
        bool top = screen.y < w.top + 4, bottom = screen.y >= w.bottom - foot;
        // The top zone wins over the bottom one, and a corner wins over a plain side: y 102 with x
        // in the left band gives HTTOPLEFT.
        if (top)
            hit = left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
        else if (bottom)
            hit = left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
        else if (left || right)
            hit = left ? HTLEFT : HTRIGHT;
    }
    // Buttons are tested last, so they override caption and sizing codes.
    if (closeBox_ && GetSysButtonRect(0).PtInRect(screen)) hit = HTCLOSE;
    if (maximizeBox_ && GetSysButtonRect(1).PtInRect(screen)) hit = HTMAXBUTTON;
    if (minimizeBox_ && GetSysButtonRect(maximizeBox_ ? 2 : 1).PtInRect(screen)) hit = HTMINBUTTON;
    // Repaints on every hit test so the hover highlight follows the cursor.
    Invalidate(FALSE);
    return hit;
}

LRESULT CSkinDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    bool active = IsSkinActive();
    if (!active) return CDialog::WindowProc(message, wParam, lParam);
    // For the non-client button messages, wParam carries the hit code that HitTest returned.
    bool buttonCode =
        wParam == WPARAM(HTMINBUTTON) || wParam == WPARAM(HTMAXBUTTON) || wParam == WPARAM(HTCLOSE);
    switch (message) {
        case WM_NCHITTEST:
            return HitTest(CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        case WM_NCLBUTTONDOWN:
            // A press on a system button is not passed to the base class; only the repaint shows
            // the pressed cell.
            if (!buttonCode) CDialog::WindowProc(message, wParam, lParam);
            Invalidate(FALSE);
            return 0;
        case WM_NCLBUTTONUP:
            if (!buttonCode) return CDialog::WindowProc(message, wParam, lParam);
            // The command is posted, not handled now, so this message finishes before the window
            // may close; a code whose box is absent does nothing.
            if (wParam == WPARAM(HTMINBUTTON) && minimizeBox_)
                PostMessage(WM_SYSCOMMAND, SC_MINIMIZE);
            else if (wParam == WPARAM(HTMAXBUTTON) && maximizeBox_)
                PostMessage(WM_SYSCOMMAND, IsZoomed() ? SC_RESTORE : SC_MAXIMIZE);
            else if (wParam == WPARAM(HTCLOSE) && closeBox_)
                PostMessage(WM_SYSCOMMAND, SC_CLOSE);
            return 0;
        case WM_NCLBUTTONDBLCLK:
            if (maximizeBox_) PostMessage(WM_SYSCOMMAND, IsZoomed() ? SC_RESTORE : SC_MAXIMIZE);
            return CDialog::WindowProc(message, wParam, lParam);
        case WM_SIZE: {
            LRESULT r = CDialog::WindowProc(message, wParam, lParam);
            UpdateRegion();
            return r;
        }
        case WM_ACTIVATE:
        case WM_SETTEXT:
            Invalidate(FALSE);
            return CDialog::WindowProc(message, wParam, lParam);
        default:
            return CDialog::WindowProc(message, wParam, lParam);
    }
}

bool CSkinDialog::OnEraseBkgnd(CDC& dc) {
    if (IsSkinActive()) {
        CNamedLockGuard guard(SkinLock());
        const SkinDialogSection& d = g_skin().dialog;
        // A background image is stretched over the whole client area in place of the default
        // erase; without one the base class erases.
        if (!d.background.isNull()) {
            CRect r;
            GetClientRect(&r);
            dc.StretchBlt(r, d.background, 0, 0, d.backgroundWidth, d.backgroundHeight);
            return true;
        }
    }
    return CDialog::OnEraseBkgnd(dc);
}

bool CSkinDialog::OnCtlColor(COLORREF* brush) {
    const SkinDialogSection& d = g_skin().dialog;
    // Applies only when the skin has a colour but no image; false leaves the caller's default
    // colour.
    if (IsSkinActive() && d.background.isNull() && d.hasBackgroundBrush) {
        *brush = d.backgroundColor;
        return true;
    }
    return false;
}
