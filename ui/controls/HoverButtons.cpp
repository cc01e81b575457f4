/*
 * Keeps the hover and toggle state that owner-drawn buttons paint from. CHoverTimerButton sets
 * hover_ by testing the cursor against the window's screen rectangle on mouse moves and on a
 * repeating timer that ends hover once the cursor is outside. CToggleOwnerDrawButton makes the
 * button owner-drawn when subclassed and handles check, style, hover and enable messages itself.
 * Both repaint through Invalidate so the derived DrawItem sees the new state.
 */
#include "ui/controls/HoverButtons.h"

#include <QWidget>

void CHoverTimerButton::PreSubclassWindow() {
    SendMessage(BM_SETSTYLE, (GetStyle() & 0xFFFF) | 0x2B, TRUE);
    if (QWidget* w = GetWidget(); w && handCursor_) w->setCursor(Qt::PointingHandCursor);
}

LRESULT CHoverTimerButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    CRect window;
    GetWindowRect(&window);
    switch (message) {
        case WM_MOUSEMOVE: {
            CPoint cursor = GetCursorPos();
            if (window.PtInRect(cursor)) {
                hover_ = true;
                // Repaints once on entering: lastCursor_ holds a point outside the window until
                // the cursor comes in, then an inside one, so later moves cause no repaint.
                if (!window.PtInRect(lastCursor_)) {
                    Invalidate(FALSE);
                    lastCursor_ = cursor;
                }
            } else {
                hover_ = false;
            }
            // The timer starts on the first move and runs until the cursor is seen outside.
            if (!timerRunning_) timerRunning_ = SetTimer(kHoverTimer, 10) != 0;
            return CButton::WindowProc(message, wParam, lParam);
        }
        case WM_TIMER:
            if (wParam == kHoverTimer) {
                CPoint cursor = GetCursorPos();
                if (!window.PtInRect(cursor)) {
                    // Recording an outside point makes the next entry repaint again.
                    lastCursor_ = cursor;
                    hover_ = false;
                    KillTimer(kHoverTimer);
                    timerRunning_ = false;
                    Invalidate(FALSE);
                }
            }
            return CButton::WindowProc(message, wParam, lParam);
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_LBUTTONUP:
            // Every button message repaints so the pressed look follows the mouse.
            Invalidate(FALSE);
            return CButton::WindowProc(message, wParam, lParam);
        case WM_KILLFOCUS:
            hover_ = false;
            Invalidate(FALSE);
            return CButton::WindowProc(message, wParam, lParam);
        default:
            return CButton::WindowProc(message, wParam, lParam);
    }
}

void CToggleOwnerDrawButton::PreSubclassWindow() {
    DWORD type = GetStyle() & BS_TYPEMASK;
    initialType_ = type;
    // Any template type sharing a bit with BS_CHECKBOX turns on check-box mode.
    if (type & BS_CHECKBOX) checkBoxMode_ = true;
    if (type == BS_DEFPUSHBUTTON) {
        defaultButton_ = true;
        initialType_ = 0;
    }
    // From here on, all painting goes through the derived DrawItem.
    ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW);
}

void CToggleOwnerDrawButton::ClearHover() {
    if (hover_) {
        hover_ = false;
        Invalidate(FALSE);
    }
}

void CToggleOwnerDrawButton::OnClicked() {
    SetFocus();
    if (checkBoxMode_) {
        checked_ = checked_ ? 0 : 1;
        Invalidate(FALSE);
    }
}

LRESULT CToggleOwnerDrawButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case BM_SETSTYLE: {
            DWORD type = DWORD(wParam) & BS_TYPEMASK;
            if (type == BS_DEFPUSHBUTTON)
                defaultButton_ = true;
            else if (type == BS_PUSHBUTTON)
                defaultButton_ = false;
            return CButton::WindowProc(message, (wParam & ~WPARAM(0x04)) | 0x0B, lParam);
        }
        case BM_SETCHECK:
            if (checkBoxMode_) {
                // Indeterminate counts as checked; the message is not passed on, so only checked_
                // holds the state.
                checked_ = (wParam == BST_CHECKED || wParam == BST_INDETERMINATE) ? 1 : 0;
                Invalidate(FALSE);
            }
            return 0;
        case BM_GETCHECK:
            return checked_;
        case WM_MOUSEMOVE: {
            LRESULT r = CButton::WindowProc(message, wParam, lParam);
            // With the left button held and the cursor arriving from outside, hover stays off, so
            // dragging onto the button does not light it.
            if (IsLeftButtonDown() && !hover_) return r;
            CRect window;
            GetWindowRect(&window);
            bool over = window.PtInRect(GetCursorPos());
            if (over && !hover_) {
                hover_ = true;
                Invalidate(FALSE);
            } else if (!over && hover_) {
                ClearHover();
            }
            return r;
        }
        case WM_MOUSELEAVE:
        case WM_KILLFOCUS: {
            LRESULT r = CButton::WindowProc(message, wParam, lParam);
            ClearHover();
            return r;
        }
        case WM_ENABLE: {
            LRESULT r = CButton::WindowProc(message, wParam, lParam);
            if (!wParam) {
                // A button being disabled gives up focus to the next widget in the focus chain, or
                // to its parent when the chain leads back to itself.
                if (QWidget* w = GetWidget(); w && w->hasFocus()) {
                    QWidget* next = w->nextInFocusChain();
                    (next && next != w ? next : w->parentWidget())->setFocus();
                }
                ClearHover();
            }
            return r;
        }
        default:
            return CButton::WindowProc(message, wParam, lParam);
    }
}
