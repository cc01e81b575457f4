/*
 * The up-down control keeps only its range and buddy; the position lives in the buddy's text, read
 * by GetPos and written by SetPos. A press goes from WindowProc to Step, which reads the position,
 * moves it, wraps or stops at an end, and writes it through SetPos.
 */
#include "ui/platform/SpinButton.h"

#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>

#include "ui/platform/ControlClasses.h"
#include "ui/platform/Controls.h"
#include "ui/platform/DC.h"
#include "ui/platform/Dialog.h"
#include "ui/platform/SysColors.h"

void CSpinButtonCtrl::Create(DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new CLayerWidget(ClientWidgetOf(parent));
    w->setFocusPolicy(Qt::NoFocus);
    AttachWidget(w, style, id);
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
    if (style & WS_VISIBLE) w->show();
}

// Stored as given; a lower end above the upper one makes a reversed range, which the other methods
// normalise to lo..hi.
void CSpinButtonCtrl::SetRange(int lower, int upper) {
    lower_ = lower;
    upper_ = upper;
}

int CSpinButtonCtrl::GetPos() const {
    int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    if (!buddy_) return lo;
    std::wstring text = buddy_->GetWindowText();
    wchar_t* end = nullptr;
    // wcstol reads a leading number and stops at the first other character, so "12abc" gives 12
    // and "abc" the lower end; with range 0..100, "250" clamps to 100.
    long value = std::wcstol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str()) return lo;
    return int(std::clamp<long>(value, lo, hi));
}

void CSpinButtonCtrl::SetPos(int pos) {
    int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    pos = std::clamp(pos, lo, hi);
    if (buddy_ && (GetStyle() & UDS_SETBUDDYINT)) buddy_->SetWindowText(std::to_wstring(pos));
}

void CSpinButtonCtrl::Step(int delta) {
    int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    // In a reversed range a step up moves toward upper_: with lower_ 10 and upper_ 0, position 5
    // goes to 4. With range 0..10 at 10, a step up gives 11, which becomes 0 with UDS_WRAP and
    // stays 10 without it.
    int pos = GetPos() + (lower_ <= upper_ ? delta : -delta);
    if (pos > hi)
        pos = (GetStyle() & UDS_WRAP) ? lo : hi;
    else if (pos < lo)
        pos = (GetStyle() & UDS_WRAP) ? hi : lo;
    SetPos(pos);
}

LRESULT CSpinButtonCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if ((message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) && IsWindowEnabled()) {
        CRect r;
        GetClientRect(&r);
        // The high word of lParam is the press's y coordinate; above mid-height steps up.
        Step(short(HIWORD(lParam)) < r.Height() / 2 ? 1 : -1);
        return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

bool CSpinButtonCtrl::OnPaint(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    const int half = r.Height() / 2;
    const COLORREF arrow = IsWindowEnabled() ? GetSysColor(COLOR_BTNTEXT) : GetSysColor(COLOR_GRAYTEXT);
    CRect halves[2] = {CRect(0, 0, r.Width(), half), CRect(0, half, r.Width(), r.Height())};
    for (int i = 0; i < 2; ++i) {
        const CRect& h = halves[i];
        dc.FillSolidRect(h, GetSysColor(COLOR_BTNFACE));
        dc.FrameRect(h, GetSysColor(COLOR_BTNSHADOW));
        const double cx = (h.left + h.right) / 2.0, cy = (h.top + h.bottom) / 2.0;
        // The base sits at cy - tip and the apex at cy + tip, so the sign of tip points the upper
        // arrow up and the lower one down; w is half the base, at least 2.
        const double w = std::max(2.0, (h.Width() - 4) / 2.0), tip = i == 0 ? -w / 2 : w / 2;
        QPainterPath path;
        path.moveTo(cx - w, cy - tip);
        path.lineTo(cx + w, cy - tip);
        path.lineTo(cx, cy + tip);
        path.closeSubpath();
        dc.Painter()->fillPath(path, ToQColor(arrow));
    }
    return true;
}

void RegisterSpinButtonClass() {
    RegisterControlClass(L"msctls_updown32",
                         [](DWORD style, const CRect& r, CDialog* d, int id, const wchar_t*) {
                             auto c = std::make_unique<CSpinButtonCtrl>();
                             c->Create(style, r, d, id);
                             return std::unique_ptr<CWnd>(std::move(c));
                         });
}
