/*
 * Implements the button, edit and static controls as toolkit widgets attached to CWnd objects. It
 * also holds helpers the other controls share: the parent widget a child goes into, placement, and
 * a palette of system colours. A button runs its own press logic in DefWindowProc from mouse and
 * space-key messages and turns a completed press into Click. It paints from the resulting item
 * state, either owner-drawn, as a group box, or as a styled push button or check box. Edits wrap a
 * line-edit widget whose events and painting pass through the layer's hook first.
 */
#include "ui/platform/Controls.h"

#include <QApplication>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>

#include "ui/platform/Dialog.h"
#include "ui/platform/SysColors.h"

QWidget* ClientWidgetOf(CWnd* parent) {
    if (!parent) return nullptr;
    // A dialog hosts its controls in its client widget rather than in its top widget.
    if (auto* dialog = dynamic_cast<CDialog*>(parent)) return dialog->GetClientWidget();
    return parent->GetWidget();
}

namespace {

void PlaceChild(QWidget* w, const CRect& r, DWORD style) {
    w->setGeometry(r.left, r.top, r.Width(), r.Height());
    // A child without WS_VISIBLE is placed but not shown.
    if (style & WS_VISIBLE) w->show();
}

}  // namespace

QPalette SystemPalette() {
    QPalette p;
    p.setColor(QPalette::Window, ToQColor(GetSysColor(COLOR_BTNFACE)));
    p.setColor(QPalette::Button, ToQColor(GetSysColor(COLOR_BTNFACE)));
    p.setColor(QPalette::ButtonText, ToQColor(GetSysColor(COLOR_BTNTEXT)));
    p.setColor(QPalette::WindowText, ToQColor(GetSysColor(COLOR_BTNTEXT)));
    p.setColor(QPalette::Base, ToQColor(GetSysColor(COLOR_WINDOW)));
    // Text inside edits uses the button text colour; disabled labels use the grey text colour.
    p.setColor(QPalette::Text, ToQColor(GetSysColor(COLOR_BTNTEXT)));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, ToQColor(GetSysColor(COLOR_GRAYTEXT)));
    p.setColor(QPalette::Disabled, QPalette::WindowText, ToQColor(GetSysColor(COLOR_GRAYTEXT)));
    p.setColor(QPalette::Highlight, ToQColor(GetSysColor(COLOR_HIGHLIGHT)));
    return p;
}

void CButton::Create(const std::wstring& text, DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new CLayerWidget(ClientWidgetOf(parent));
    // A group box never takes focus; every other button takes it by tab and by click.
    w->setFocusPolicy((style & BS_TYPEMASK) == BS_GROUPBOX ? Qt::NoFocus : Qt::StrongFocus);
    w->setWindowTitle(QString::fromStdWString(text));
    w->setFont(DefaultGuiFont());
    AttachWidget(w, style, id);
    PlaceChild(w, r, style);
}

UINT CButton::GetItemState() const {
    UINT s = 0;
    // A button looks pressed while the mouse is held down over it or while space is held.
    if ((mouseDown_ && inside_) || keyDown_) s |= ODS_SELECTED;
    if (!IsWindowEnabled()) s |= ODS_DISABLED;
    if (HasFocus()) s |= ODS_FOCUS;
    return s;
}

void CButton::Click() {
    // An auto check box flips before anyone is told, so OnClicked and the parent read the new
    // state; any non-zero state, such as 2, becomes 0.
    if ((GetStyle() & BS_TYPEMASK) == BS_AUTOCHECKBOX) checkState_ = checkState_ ? 0 : 1;
    // The handle is taken before OnClicked, so a handler that destroys the button stops the
    // parent's notice.
    HWND self = m_hWnd;
    OnClicked();
    if (!IsWindow(self)) return;
    if (CWnd* parent = GetParent())
        parent->WindowProc(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), LPARAM(self));
}

LRESULT CButton::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    CRect client;
    GetClientRect(&client);
    // A group box is a frame with a title: nothing to press.
    if ((GetStyle() & BS_TYPEMASK) == BS_GROUPBOX && (message == WM_KEYDOWN || message == WM_KEYUP ||
                                                      (message >= WM_MOUSEMOVE && message <= WM_RBUTTONUP)))
        return 0;
    switch (message) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            // A double click counts as a press too: focus moves to the button and it repaints
            // sunken.
            mouseDown_ = true;
            inside_ = true;
            SetFocus();
            Invalidate(FALSE);
            return 0;
        case WM_MOUSEMOVE:
            if (mouseDown_) {
                bool in = client.PtInRect(CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
                // Repaints only when the pointer crosses the edge, so the button shows raised
                // while dragged outside and sunken when back in.
                if (in != inside_) {
                    inside_ = in;
                    Invalidate(FALSE);
                }
            }
            return 0;
        case WM_LBUTTONUP:
            if (mouseDown_) {
                bool in = client.PtInRect(CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
                mouseDown_ = false;
                inside_ = false;
                Invalidate(FALSE);
                // Releasing outside the button ends the press without a click.
                if (in) Click();
            }
            return 0;
        case WM_KEYDOWN:
            // 0x20 is the space key; repeats while it is held are ignored because keyDown_ is
            // already set.
            if (wParam == 0x20 && !keyDown_) {
                keyDown_ = true;
                Invalidate(FALSE);
            }
            return 0;
        case WM_KEYUP:
            if (wParam == 0x20 && keyDown_) {
                keyDown_ = false;
                Invalidate(FALSE);
                Click();
            }
            return 0;
        case WM_KILLFOCUS:
            // Losing focus with space held drops the press without a click.
            keyDown_ = false;
            return 0;
        case BM_GETCHECK:
            return checkState_;
        case BM_SETCHECK:
            // The state is stored as given and read back by BM_GETCHECK; any non-zero state draws
            // as checked.
            checkState_ = int(wParam);
            Invalidate(FALSE);
            return 0;
        case BM_SETSTYLE:
            // Only the low 16 bits are replaced, so the button type changes while the upper style
            // bits stay; a non-zero lParam repaints.
            ModifyStyle(0xFFFF, DWORD(wParam & 0xFFFF));
            if (lParam) Invalidate(TRUE);
            return 0;
        case WM_CLOSE:
            // WM_CLOSE is consumed here instead of reaching CWnd::DefWindowProc.
            return 0;
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

void CButton::DrawGroupBox(CDC& dc, UINT state) {
    CRect r;
    GetClientRect(&r);
    std::wstring title = GetWindowText();
    QFontMetrics metrics(DefaultGuiFont());
    // The frame's top line runs through the middle of the title's line height.
    const int lineY = metrics.height() / 2;
    const COLORREF line = RGB(220, 220, 220);
    // The frame's top line leaves a gap for the title, which sits inside it.
    int gapLeft = r.left + 6, gapRight = gapLeft;
    // The gap spans the title's width plus 4: at left 0 with a 40-pixel title it runs from 6 to
    // 50, and the title starts at 8; with no title the gap is empty and the line is whole.
    if (!title.empty()) gapRight = gapLeft + metrics.horizontalAdvance(QString::fromStdWString(title)) + 4;
    dc.FillSolidRect(CRect(r.left, r.top + lineY, gapLeft, r.top + lineY + 1), line);
    // Clamping to the right edge keeps the right segment from starting past the box when the title
    // is wider than the box.
    dc.FillSolidRect(CRect(std::min(gapRight, int(r.right)), r.top + lineY, r.right, r.top + lineY + 1),
                     line);
    dc.FillSolidRect(CRect(r.left, r.top + lineY, r.left + 1, r.bottom), line);
    dc.FillSolidRect(CRect(r.right - 1, r.top + lineY, r.right, r.bottom), line);
    dc.FillSolidRect(CRect(r.left, r.bottom - 1, r.right, r.bottom), line);
    if (title.empty()) return;
    CRect text(gapLeft + 2, r.top, gapRight, r.top + metrics.height());
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor((state & ODS_DISABLED) ? GetSysColor(COLOR_GRAYTEXT) : GetSysColor(COLOR_BTNTEXT));
    dc.DrawText(title, &text, DT_SINGLELINE | DT_NOPREFIX);
}

void CButton::DrawSystemButton(CDC& dc, DWORD type, UINT state) {
    QWidget* w = GetWidget();
    QStyle* style = QApplication::style();
    QStyleOptionButton o;
    o.initFrom(w);
    o.palette = SystemPalette();
    // A fresh palette is in the active group: a disabled button must say so
    // or the style paints its text in the enabled colour.
    o.palette.setCurrentColorGroup((state & ODS_DISABLED) ? QPalette::Disabled : QPalette::Active);
    o.text = QString::fromStdWString(GetWindowText());
    o.state = QStyle::State_None;
    if (!(state & ODS_DISABLED)) o.state |= QStyle::State_Enabled;
    if (state & ODS_FOCUS) o.state |= QStyle::State_HasFocus;
    QPainter* p = dc.Painter();
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX) {
        o.state |= checkState_ ? QStyle::State_On : QStyle::State_Off;
        if (state & ODS_SELECTED) o.state |= QStyle::State_Sunken;
        // BS_LEFTTEXT mirrors the check box so its label sits left of the box.
        if (GetStyle() & BS_LEFTTEXT) o.direction = Qt::RightToLeft;
        style->drawControl(QStyle::CE_CheckBox, &o, p, w);
    } else {
        o.state |= (state & ODS_SELECTED) ? QStyle::State_Sunken : QStyle::State_Raised;
        // The default push button gets the style's default-button look.
        if (type == BS_DEFPUSHBUTTON) o.features |= QStyleOptionButton::DefaultButton;
        style->drawControl(QStyle::CE_PushButton, &o, p, w);
    }
}

bool CButton::OnPaint(CDC& dc) {
    DWORD type = GetStyle() & BS_TYPEMASK;
    UINT state = GetItemState();
    // Owner-drawn buttons get the client rectangle and the current state in a DRAWITEMSTRUCT and
    // paint entirely through DrawItem.
    if (type == BS_OWNERDRAW) {
        DRAWITEMSTRUCT dis;
        dis.itemState = state;
        GetClientRect(&dis.rcItem);
        dis.pDC = &dc;
        DrawItem(&dis);
        return true;
    }
    if (type == BS_GROUPBOX) {
        DrawGroupBox(dc, state);
        return true;
    }
    DrawSystemButton(dc, type, state);
    return true;
}

CLayerLineEdit::CLayerLineEdit(QWidget* parent) : QLineEdit(parent), hook(this) {
    setProperty("larkmoorHook", QVariant::fromValue<void*>(&hook));
    // Tracking makes the widget receive mouse moves with no button held, so the hook sees them.
    setMouseTracking(true);
}

bool CLayerLineEdit::event(QEvent* e) {
    if (hook.Event(e)) return true;
    return QLineEdit::event(e);
}

void CLayerLineEdit::paintEvent(QPaintEvent* e) {
    // When the hook paints the control itself, the line edit's own painting is skipped.
    if (!hook.Paint()) QLineEdit::paintEvent(e);
}

void CEdit::Create(DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new CLayerLineEdit(ClientWidgetOf(parent));
    w->setFont(DefaultGuiFont());
    w->setPalette(SystemPalette());
    // ES_PASSWORD masks the typed text, and ES_READONLY makes the edit read-only.
    if (style & ES_PASSWORD) w->setEchoMode(QLineEdit::Password);
    w->setReadOnly((style & ES_READONLY) != 0);
    AttachWidget(w, style, id);
    PlaceChild(w, r, style);
}

void CEdit::SetSel(int from, int to) {
    auto* w = qobject_cast<QLineEdit*>(GetWidget());
    if (!w) return;
    // (-1, -1) moves the cursor to the end with nothing selected; otherwise the selection starts
    // at from and is to - from characters long, so (2, 5) selects three characters.
    if (from == -1 && to == -1)
        w->end(false);
    else
        w->setSelection(from, to - from);
}

void CStatic::Create(const std::wstring& text, DWORD style, const CRect& r, CWnd* parent, int id) {
    auto* w = new CLayerWidget(ClientWidgetOf(parent));
    w->setWindowTitle(QString::fromStdWString(text));
    w->setFont(DefaultGuiFont());
    AttachWidget(w, style, id);
    PlaceChild(w, r, style);
}

void CStatic::SetIconImage(const QImage& icon) {
    icon_ = icon;
    Invalidate(TRUE);
}

bool CStatic::OnPaint(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    if (!icon_.isNull()) {
        // A set icon is stretched over the whole client area and replaces the text.
        dc.StretchBlt(r, icon_, 0, 0, icon_.width(), icon_.height());
        return true;
    }
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(IsWindowEnabled() ? GetSysColor(COLOR_BTNTEXT) : GetSysColor(COLOR_GRAYTEXT));
    // Text wraps at word breaks and turns grey while the control is disabled.
    dc.DrawText(GetWindowText(), &r, DT_WORDBREAK | DT_NOPREFIX);
    return true;
}
