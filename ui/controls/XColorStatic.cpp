/*
 * Paints a static control's text in its own colours and font. Each paint fills an off-screen image
 * with the background colour, draws the window text with the alignment and wrapping chosen from
 * the style bits, then copies the image to the screen in one blit.
 */
#include "ui/controls/XColorStatic.h"

#include <QWidget>

#include "ui/platform/DC.h"
#include "ui/platform/SysColors.h"

CXColorStatic::CXColorStatic()
    : text_(GetSysColor(COLOR_BTNTEXT)), background_(GetSysColor(COLOR_BTNFACE)), font_(DefaultGuiFont()) {}

void CXColorStatic::PreSubclassWindow() {
    // Once attached, the widget's own font replaces the default GUI font.
    if (QWidget* w = GetWidget()) font_ = w->font();
}

void CXColorStatic::Redraw() {
    if (QWidget* w = GetWidget()) w->repaint();
}

void CXColorStatic::SetTextColor(COLORREF colour, bool redraw) {
    text_ = colour;
    if (redraw) Redraw();
}

void CXColorStatic::SetBackgroundColor(COLORREF colour, bool redraw) {
    background_ = colour;
    if (redraw) Redraw();
}

bool CXColorStatic::OnPaint(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    CMemDC mem(r.Width(), r.Height());
    mem.FillSolidRect(r, background_);
    mem.SelectFont(font_);
    mem.SetBkMode(TRANSPARENT);
    mem.SetTextColor(text_);
    const DWORD style = GetStyle();
    // SS_CENTER is tested first, so it wins when SS_RIGHT is also set.
    UINT format = DT_NOPREFIX | ((style & SS_CENTER) ? DT_CENTER : (style & SS_RIGHT) ? DT_RIGHT : DT_LEFT);
    format |= (style & SS_CENTERIMAGE) ? DT_SINGLELINE | DT_VCENTER : DT_WORDBREAK;
    CRect t = r;
    mem.DrawText(GetWindowText(), &t, format);
    dc.BitBlt(0, 0, mem.Image(), 0, 0, r.Width(), r.Height());
    return true;
}
