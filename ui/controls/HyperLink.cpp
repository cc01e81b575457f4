/*
 * Turns a static text into a clickable link that OnPaint draws in a colour chosen from the hover,
 * focus and visited state. WindowProc updates that state from mouse and focus messages and calls
 * FollowLink on click or Space. FollowLink either sends the address to a notify window or hands it
 * to GotoURL, which uses the process-wide opener when one is set and OpenUrl otherwise.
 */
#include "ui/controls/HyperLink.h"

#include <QApplication>
#include <QFontMetrics>
#include <QWidget>

#include "foundation/OpenUrl.h"
#include "foundation/SharedHelpers.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"
#include "ui/platform/SysColors.h"

namespace {

// A function-local static, so a single opener is shared by every link and exists before first use.
std::function<bool(const std::string&)>& Opener() {
    static std::function<bool(const std::string&)> opener;
    return opener;
}

// The refusal is reported as the shell's "no application is associated
// with this kind of address" (31), which is what a refused scheme is.
constexpr char kNoAssociation[] =
    "\xE6\x8C\x87\xE5\xAE\x9A\xE6\x96\x87\xE4\xBB\xB6\xE6\x89\xA9\xE5\xB1\x95"
    "\xE5\x90\x8D\xE6\xB2\xA1\xE6\x9C\x89\xE5\xBA\x94\xE7\x94\xA8\xE7\xA8\x8B"
    "\xE5\xBA\x8F\xE5\x85\xB3\xE8\x81\x94.";

}  // namespace

CHyperLink::CHyperLink() : background_(GetSysColor(COLOR_WINDOW)) {}

void CHyperLink::SetOpener(std::function<bool(const std::string&)> opener) { Opener() = std::move(opener); }

void CHyperLink::PreSubclassWindow() {
    // An empty address and an empty text fill each other, so a link made with text only uses that
    // text as its address.
    if (url_.empty()) url_ = GetWindowText();
    if (GetWindowText().empty()) CStatic::SetWindowText(url_);
    if (QWidget* w = GetWidget()) {
        // Mouse tracking delivers moves with no button held, which hover needs.
        w->setMouseTracking(true);
        w->setFocusPolicy(Qt::ClickFocus);
        if (!(linkStyle_ & StyleNoHandCursor)) w->setCursor(Qt::PointingHandCursor);
        w->setToolTip(QString::fromStdWString(url_));
    }
    SizeToText();
}

void CHyperLink::SizeToText() {
    QWidget* w = GetWidget();
    if (!w || !(linkStyle_ & StyleAutoSize)) return;
    QFontMetrics fm(w->font());
    QString text = QString::fromStdWString(GetWindowText());
    // Width is the text's advance plus 2, at least 1; height only grows to fit the font, never
    // shrinks.
    w->resize(std::max(1, fm.horizontalAdvance(text) + 2), std::max(w->height(), fm.height()));
}

void CHyperLink::SetURL(const std::wstring& url, const std::wstring& tip) {
    url_ = url;
    if (QWidget* w = GetWidget()) {
        w->setToolTip(QString::fromStdWString(tip.empty() ? url : tip));
        SizeToText();
        w->update();
    }
}

void CHyperLink::SetLinkText(const std::wstring& text) {
    CStatic::SetWindowText(text);
    SizeToText();
}

void CHyperLink::SetColours(COLORREF link, COLORREF active, COLORREF visited, COLORREF hover) {
    link_ = link;
    active_ = active;
    visited_colour_ = visited;
    // COLORREF(-1), the default, picks the system highlight colour.
    hover_ = hover == COLORREF(-1) ? GetSysColor(COLOR_HIGHLIGHT) : hover;
    Invalidate(FALSE);
}

void CHyperLink::SetBackgroundColour(COLORREF colour) {
    background_ = colour;
    Invalidate(FALSE);
}

void CHyperLink::SetNotify(HWND window, UINT message) {
    notifyWindow_ = window;
    notifyMessage_ = message;
}

bool CHyperLink::GotoURL(const std::wstring& url) {
    std::string address = WideToUtf8String(url);
    if (Opener()) return Opener()(address);
    return OpenUrl(address);
}

void CHyperLink::FollowLink() {
    // With a notify window set the link opens nothing itself; the receiver gets a pointer to
    // url_'s characters as wParam.
    if (notifyWindow_ && notifyMessage_) {
        ::SendMessage(notifyWindow_, notifyMessage_, reinterpret_cast<WPARAM>(url_.c_str()), 5);
    } else if (!GotoURL(url_)) {
        // A failed open beeps, warns and returns before visited_ is set.
        QApplication::beep();
        std::string text = std::string("Can not open link:\n\n") + kNoAssociation;
        ShowMessageBox(text.c_str(), platform::MB_OK | platform::MB_ICONWARNING);
        return;
    }
    visited_ = true;
    Invalidate(FALSE);
}

COLORREF CHyperLink::CurrentTextColour() const {
    // Precedence: hover colour (only with StyleUseHover), then the active colour while focused or
    // clicked unless StyleNoActiveColour, then visited, then link.
    if (hovering_ && (linkStyle_ & StyleUseHover)) return hover_;
    if ((linkStyle_ & StyleNoActiveColour) || !active_state_) return visited_ ? visited_colour_ : link_;
    return active_;
}

bool CHyperLink::OnPaint(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(r, background_);
    QFont f = GetWidget() ? GetWidget()->font() : DefaultGuiFont();
    // Hovering underlines even without StyleUnderline.
    f.setUnderline((linkStyle_ & StyleUnderline) || hovering_);
    f.setItalic(linkStyle_ & StyleItalic);
    dc.SelectFont(f);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(CurrentTextColour());
    // DT_NOPREFIX shows an ampersand as itself rather than as a mnemonic marker.
    dc.DrawText(GetWindowText(), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_NOCLIP);
    return true;
}

LRESULT CHyperLink::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_MOUSEMOVE:
            if (!hovering_) {
                hovering_ = true;
                Invalidate(FALSE);
            }
            // Handled messages return here without reaching the base handler.
            return 0;
        case WM_MOUSELEAVE:
            if (hovering_) {
                hovering_ = false;
                Invalidate(FALSE);
            }
            return 0;
        case WM_LBUTTONDOWN:
            if (linkStyle_ & StyleGetFocusOnClick) SetFocus();
            // With StyleDownClick the link follows on press; otherwise on release, and only when
            // active_state_ is set.
            if (linkStyle_ & StyleDownClick) FollowLink();
            active_state_ = true;
            Invalidate(FALSE);
            return 0;
        case WM_LBUTTONUP:
            if (active_state_ && !(linkStyle_ & StyleDownClick)) FollowLink();
            Invalidate(FALSE);
            return 0;
        case WM_SETFOCUS:
            active_state_ = true;
            Invalidate(FALSE);
            return 0;
        case WM_KILLFOCUS:
            hovering_ = false;
            active_state_ = false;
            Invalidate(FALSE);
            return 0;
        case WM_KEYDOWN:
            // 0x20 is the Space key; other keys go on to the base handler.
            if (wParam == 0x20) {
                FollowLink();
                return 0;
            }
            break;
        default:
            break;
    }
    return CStatic::WindowProc(message, wParam, lParam);
}
