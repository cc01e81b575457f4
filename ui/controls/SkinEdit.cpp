#include "ui/controls/SkinEdit.h"

#include <QLineEdit>

#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

void CSkinEdit::PreSubclassWindow() {
    auto* edit = qobject_cast<QLineEdit*>(GetWidget());
    if (!edit) return;
    // The border is ours; the edit draws only its text, on our fill.
    edit->setFrame(false);
    edit->setTextMargins(4, 0, 1, 0);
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
    CRect text(r.left + 5, r.top + 5, r.right - 1, r.bottom - 1);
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
