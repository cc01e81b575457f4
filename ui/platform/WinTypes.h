// The Windows-shaped scalar types, records and constants that the user
// interface code above ui/platform is written against. Only what our
// dialogs and controls use is declared; values are the ones those callers
// compare with, so tables and tests read as the window system's own.
#pragma once

#include <cstdint>

using UINT = uint32_t;
using BOOL = int;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t;  // 0x00BBGGRR
// A window handle: an id from the window registry, never reused; 0 is none.
using HWND = uint32_t;

#ifndef TRUE
// BOOL is a plain int, so any nonzero value counts as true; callers compare with zero, as
// CWnd::EnableWindow does, rather than with TRUE.
#define TRUE 1
#define FALSE 0
#endif

// Red goes in the low byte, green in the next and blue in the third, with the top byte zero. Each
// channel is masked to 0..255 first, so RGB(255, 128, 0) is 0x000080FF and RGB(256, 0, 0) wraps to
// 0.
constexpr COLORREF RGB(int r, int g, int b) {
    return uint32_t(r & 0xFF) | (uint32_t(g & 0xFF) << 8) | (uint32_t(b & 0xFF) << 16);
}
// Inverse of RGB: each getter shifts its byte down and masks it, so GetGValue(0x000080FF) is 0x80,
// that is 128.
constexpr int GetRValue(COLORREF c) { return int(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return int((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) { return int((c >> 16) & 0xFF); }

struct CPoint {
    int x = 0, y = 0;
    CPoint() = default;
    CPoint(int px, int py) : x(px), y(py) {}
    bool operator==(const CPoint&) const = default;
};

// Right and bottom are exclusive, so (10, 20, 30, 25) covers 20 by 5 pixels and contains x from 10
// to 29 only.
struct CRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    CRect() = default;
    CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    // True for inverted rectangles, where right lies left of left, as well as for zero-sized ones.
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // A point on the right or bottom edge is outside: with left 0 and right 10, x = 10 fails.
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    // Shrinks each side, so the width loses 2 * dx: (0, 0, 100, 50) deflated by (4, 2) becomes (4,
    // 2, 96, 48). Amounts that are too large leave an inverted rectangle, which IsRectEmpty
    // reports as empty.
    void DeflateRect(int dx, int dy) {
        left += dx;
        right -= dx;
        top += dy;
        bottom -= dy;
    }
    bool operator==(const CRect&) const = default;
};

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr UINT WM_NCLBUTTONUP = 0x00A2;
constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_SETSTYLE = 0x00F4;

// Window styles.
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
// Shares its bit with WS_MAXIMIZEBOX, as in the window system: the same bit means a tab stop on a
// control and a maximise box on a captioned window, so code that reads it must know which kind of
// window it holds.
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_OWNERDRAW = 0xB;
// The button type lives in the low four bits and is compared after masking, e.g. (style &
// BS_TYPEMASK) == BS_OWNERDRAW, because BS_LEFTTEXT and other flags share the word.
constexpr DWORD BS_TYPEMASK = 0xF;
constexpr DWORD BS_LEFTTEXT = 0x20;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD SS_NOTIFY = 0x0100;

// Values that a check box's BM_GETCHECK returns and its BM_SETCHECK takes in wParam.
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;

// Owner-draw item states.
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_GRAYED = 0x0002;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_CHECKED = 0x0008;
constexpr UINT ODS_FOCUS = 0x0010;
constexpr UINT ODS_COMBOBOXEDIT = 0x1000;  // the closed combo's selection field

// Show commands and system commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;
// CWnd::DefWindowProc masks wParam with 0xFFF0 before it compares with these, so the low four bits
// of a system command are ignored.
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;

// Hit-test codes.
constexpr int HTNOWHERE = 0;
// Results of WM_NCHITTEST; CSkinDialog::HitTest computes them from the skin's title bar, borders
// and button cells.
constexpr int HTCLIENT = 1;
constexpr int HTCAPTION = 2;
constexpr int HTMINBUTTON = 8;
constexpr int HTMAXBUTTON = 9;
constexpr int HTLEFT = 10;
constexpr int HTRIGHT = 11;
constexpr int HTTOP = 12;
constexpr int HTTOPLEFT = 13;
constexpr int HTTOPRIGHT = 14;
constexpr int HTBOTTOM = 15;
constexpr int HTBOTTOMLEFT = 16;
constexpr int HTBOTTOMRIGHT = 17;
constexpr int HTBORDER = 18;
constexpr int HTCLOSE = 20;

// Dialog results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// ShowWindow sends SWP_SHOWWINDOW together with SWP_NOMOVE and SWP_NOSIZE; a WM_WINDOWPOSCHANGING
// handler clears SWP_SHOWWINDOW to keep the window hidden.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Passed by pointer in lParam of WM_WINDOWPOSCHANGING; the handler may edit flags in place, and
// the sender reads them back after the call.
struct WINDOWPOS {
    HWND hwnd = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    UINT flags = 0;
};

// Owner-draw request handed to a control's DrawItem.
class CDC;
// itemState combines ODS_ flags, e.g. ODS_SELECTED | ODS_FOCUS for a selected row that also has
// the focus.
struct DRAWITEMSTRUCT {
    UINT itemState = 0;
    CRect rcItem;
    CDC* pDC = nullptr;
    int itemID = -1;         // row of a list or combo box; -1: none
    uintptr_t itemData = 0;  // the row's item data
};
