#include "ui/controls/SkinEdit.h"

#include <QLineEdit>

#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

namespace {

// The frame is drawn over the edit's one-pixel border. The text rectangle
// is the edit's outline taken in its client area's coordinates (1 pixel
// further in), moved 5 in at the left and top and 1 at the right and
// bottom. Taken from the outline alone it reaches one pixel too far right
// and down, and its fill wipes out the frame's rounded lower-right corner.
constexpr int kBorder = 1;

CRect TextRect(const CRect& r) {
    return CRect(r.left - kBorder + 5, r.top - kBorder + 5, r.right - kBorder - 1, r.bottom - kBorder - 1);
}

}  // namespace

void CSkinEdit::PreSubclassWindow() {
    auto* edit = qobject_cast<QLineEdit*>(GetWidget());
    if (!edit) return;
    // The border is ours; the edit draws only its text, on our fill.
    edit->setFrame(false);
    // Qt's edit adds 2 pixels of its own: its text starts where the
    // unfocused drawing puts it, so focusing moves nothing sideways.
    edit->setTextMargins(TextRect(CRect(0, 0, 100, 20)).left - 2, 0, 1, 0);
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    edit->setPalette(p);
}

bool CSkinEdit::ReadOnlyOrDisabled() const { return (GetStyle() & ES_READONLY) || !IsWindowEnabled(); }

COLORREF CSkinEdit::BorderColor() const {
    if (ReadOnlyOrDisabled()) return disabledBorder_;
    return hover_ ? g_skin().edit.hoverMidColor : g_skin().edit.midColor;
}

COLORREF CSkinEdit::BackgroundColor() const {
    const SkinEditSection& e = g_skin().edit;
    if (ReadOnlyOrDisabled()) return e.backgroundDisableColor;
    return hover_ ? e.backgroundHoverColor : e.backgroundNormalColor;
}

void CSkinEdit::OnNcPaint(CDC& dc) {
    if (!g_skin().editLoaded) return;
    CRect r;
    GetClientRect(&r);
    dc.RoundRect(r, 5, 5, BorderColor(), RGB(255, 255, 255));
}

bool CSkinEdit::OnPaint(CDC& dc) {
    if (!g_skin().editLoaded || HasFocus()) return false;
    CRect r;
    GetClientRect(&r);
    CRect text = TextRect(r);
    std::wstring shown = GetWindowText();
    COLORREF colour = RGB(0, 0, 0);
    if (GetStyle() & ES_PASSWORD) shown.assign(shown.size(), L'*');
    auto* edit = qobject_cast<QLineEdit*>(GetWidget());
    if (shown.empty() && edit) {
        // The cue banner shows whenever the edit is empty, focused or not.
        shown = edit->placeholderText().toStdWString();
        colour = GetSysColor(COLOR_GRAYTEXT);
    }
    CMemDC mem(text.right, text.bottom);
    mem.FillSolidRect(text, BackgroundColor());
    mem.SetBkMode(TRANSPARENT);
    mem.SetTextColor(colour);
    mem.SelectFont(DefaultGuiFont());
    CRect t = text;
    mem.DrawText(shown, &t, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    dc.BitBlt(text.left, text.top, mem.Image(), text.left, text.top, text.Width(), text.Height());
    return true;
}

LRESULT CSkinEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS) Invalidate(FALSE);
    return CTrackControl<CEdit>::WindowProc(message, wParam, lParam);
}
