/*
 * Binds each layer widget to a CWnd through a hook kept in a widget property. The hook turns Qt
 * input, focus, resize and close events into messages for the owner's WindowProc, and runs
 * OnNcPaint then OnPaint when the widget paints. A CWnd holds a guarded pointer to its widget, a
 * handle from the window registry and its timers. Handle and timers end in DestroyWindow, in the
 * destructor, or when the widget dies first and its hook calls WidgetDestroyed. Tests can pin the
 * cursor queries through the module state below.
 */
#include "ui/platform/Wnd.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVariant>

namespace {

// While set, GetCursorPos and IsLeftButtonDown return the two values below instead of asking Qt,
// so the hover and pressed states of the skin draw deterministically.
bool g_cursorOverride = false;
CPoint g_cursorPos;
bool g_leftDown = false;

constexpr const char* kHookProperty = "larkmoorHook";

// Coordinates are truncated to int and packed as 16 bits each; GET_X_LPARAM sign-extends, so x =
// -3 from a drag past the left edge is stored as 0xFFFD and reads back as -3.
LPARAM PointParam(const QPointF& p) { return MAKELPARAM(int(p.x()), int(p.y())); }

// Qt gives Return, Enter, Escape and Tab codes far above 16 bits, so these keys are mapped
// explicitly; letters and digits keep their Qt code, which equals their virtual key code.
WPARAM VirtualKey(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Space:
            return 0x20;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return 0x0D;
        case Qt::Key_Escape:
            return 0x1B;
        case Qt::Key_Tab:
            return 0x09;
        default:
            return WPARAM(qtKey & 0xFFFF);
    }
}

}  // namespace

CPoint GetCursorPos() {
    if (g_cursorOverride) return g_cursorPos;
    QPoint p = QCursor::pos();
    return CPoint(p.x(), p.y());
}

bool IsLeftButtonDown() {
    if (g_cursorOverride) return g_leftDown;
    return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
}

void SetCursorOverride(bool active, CPoint pos, bool leftDown) {
    g_cursorOverride = active;
    g_cursorPos = pos;
    g_leftDown = leftDown;
}

CLayerWidgetHook* HookOf(QWidget* w) {
    if (!w) return nullptr;
    return static_cast<CLayerWidgetHook*>(w->property(kHookProperty).value<void*>());
}

// A hook that does not own the handle, such as a dialog's client area, dies without ending the
// window; DestroyWindow clears owner before it deletes the widget, so WidgetDestroyed runs only
// once.
CLayerWidgetHook::~CLayerWidgetHook() {
    if (owner && ownsHandle) owner->WidgetDestroyed();
}

// Non-client drawing goes first so OnPaint draws over it; the result is OnPaint's alone, so false
// still lets the widget's own paintEvent run.
bool CLayerWidgetHook::Paint() {
    if (!owner) return false;
    QPainter painter(self_);
    painter.setFont(DefaultGuiFont());
    CDC dc(&painter);
    owner->OnNcPaint(dc);
    return owner->OnPaint(dc);
}

// A key the widget leaves travels up to its parent widget. A dialog's
// client area and its frame are one window: the key must not reach that
// window twice (a second Enter would press the default button again after
// the first one's message box has closed).
bool CLayerWidgetHook::ParentIsSameWindow(CWnd* owner) const {
    CLayerWidgetHook* up = HookOf(self_->parentWidget());
    return up && up->owner == owner;
}

// Most cases notify the owner and return false, so Qt still handles the event; only keys that stay
// within one window, and Close, are consumed. An owner with no handle, because it is not attached
// yet or the widget has gone, receives nothing.
bool CLayerWidgetHook::Event(QEvent* e) {
    CWnd* w = owner;
    if (!w || !w->m_hWnd) return false;
    switch (e->type()) {
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(e);
            w->WindowProc(WM_MOUSEMOVE, (m->buttons() & Qt::LeftButton) ? 1 : 0, PointParam(m->position()));
            return false;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            auto* m = static_cast<QMouseEvent*>(e);
            bool left = m->button() == Qt::LeftButton;
            UINT msg = e->type() == QEvent::MouseButtonPress     ? (left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN)
                       : e->type() == QEvent::MouseButtonRelease ? (left ? WM_LBUTTONUP : WM_RBUTTONUP)
                                                                 : (left ? WM_LBUTTONDBLCLK : WM_RBUTTONDOWN);
            w->WindowProc(msg, 0, PointParam(m->position()));
            return false;
        }
        case QEvent::Leave:
            w->WindowProc(WM_MOUSELEAVE, 0, 0);
            return false;
        case QEvent::FocusIn:
            w->WindowProc(WM_SETFOCUS, 0, 0);
            return false;
        case QEvent::FocusOut:
            w->WindowProc(WM_KILLFOCUS, 0, 0);
            return false;
        case QEvent::KeyPress:
            w->WindowProc(WM_KEYDOWN, VirtualKey(static_cast<QKeyEvent*>(e)->key()), 0);
            return ParentIsSameWindow(w);
        case QEvent::KeyRelease:
            w->WindowProc(WM_KEYUP, VirtualKey(static_cast<QKeyEvent*>(e)->key()), 0);
            return ParentIsSameWindow(w);
        case QEvent::Resize:
            w->WindowProc(WM_SIZE, 0, MAKELPARAM(self_->width(), self_->height()));
            w->WindowProc(WM_WINDOWPOSCHANGED, 0, 0);
            return false;
        case QEvent::Move:
            w->WindowProc(WM_WINDOWPOSCHANGED, 0, 0);
            return false;
        case QEvent::EnabledChange:
            w->WindowProc(WM_ENABLE, self_->isEnabled() ? 1 : 0, 0);
            return false;
        case QEvent::Close:
            // The window decides itself (a dialog cancels, the main window hides).
            e->ignore();
            w->WindowProc(WM_CLOSE, 0, 0);
            // Returning true keeps QWidget::event from running its default close handling, so only
            // WindowProc decides whether the widget goes.
            return true;
        default:
            return false;
    }
}

CLayerWidget::CLayerWidget(QWidget* parent) : QWidget(parent), hook(this) {
    setProperty(kHookProperty, QVariant::fromValue<void*>(&hook));
    // Without mouse tracking Qt sends MouseMove only while a button is held, and hover states
    // would never arrive.
    setMouseTracking(true);
}

bool CLayerWidget::event(QEvent* e) {
    if (hook.Event(e)) return true;
    return QWidget::event(e);
}

void CLayerWidget::paintEvent(QPaintEvent* e) {
    if (!hook.Paint()) QWidget::paintEvent(e);
}

// Timers are deleted later, not now, in case one is delivering the tick that led here. The hook is
// detached before the handle is released, so a widget that outlives this object sends it nothing
// more; only an owned widget with no parent is deleted, because a child belongs to its parent
// widget.
CWnd::~CWnd() {
    for (auto& t : timers_) {
        t.second->stop();
        t.second->deleteLater();
    }
    timers_.clear();
    if (CLayerWidgetHook* h = HookOf(widget_.data()); h && h->owner == this) h->owner = nullptr;
    if (m_hWnd) uilayer::UnregisterWindow(m_hWnd);
    m_hWnd = 0;
    if (ownsWidget_ && widget_ && !widget_->parentWidget()) delete widget_.data();
}

void CWnd::AttachWidget(QWidget* widget, DWORD style, int id) {
    widget_ = widget;
    style_ = style;
    id_ = id;
    ownsWidget_ = true;
    if (CLayerWidgetHook* h = HookOf(widget)) h->owner = this;
    m_hWnd = uilayer::RegisterWindow(this);
    widget->setEnabled(!(style & WS_DISABLED));
}

// Order matters here. `from` loses handle, widget and ownership first, so its destructor neither
// unregisters the window nor deletes the widget. The hook is then pointed here before
// PreSubclassWindow, so events during that call reach this object, and the final update repaints
// with this class's OnPaint.
bool CWnd::SubclassWindowFrom(CWnd* from) {
    if (!from || !from->m_hWnd || !from->widget_) return false;
    widget_ = from->widget_;
    style_ = from->style_;
    id_ = from->id_;
    ownsWidget_ = from->ownsWidget_;
    // The handle stays the same: it names the window, not the object.
    uilayer::UnregisterWindow(from->m_hWnd);
    from->m_hWnd = 0;
    from->widget_ = nullptr;
    from->ownsWidget_ = false;
    m_hWnd = uilayer::RegisterWindow(this);
    if (CLayerWidgetHook* h = HookOf(widget_.data())) h->owner = this;
    PreSubclassWindow();
    widget_->update();
    return true;
}

void CWnd::WidgetDestroyed() {
    for (auto& t : timers_) {
        t.second->stop();
        t.second->deleteLater();
    }
    timers_.clear();
    if (m_hWnd) uilayer::UnregisterWindow(m_hWnd);
    m_hWnd = 0;
    widget_ = nullptr;
    OnWindowGone();
}

// WM_DESTROY is sent while the widget still exists. Deleting the widget also deletes its child
// widgets, whose hooks then release their own CWnds.
void CWnd::DestroyWindow() {
    if (!m_hWnd) return;
    WindowProc(WM_DESTROY, 0, 0);
    QWidget* w = widget_.data();
    if (CLayerWidgetHook* h = HookOf(w)) h->owner = nullptr;
    WidgetDestroyed();
    delete w;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM) {
    QWidget* w = widget_.data();
    if (!w) return 0;
    switch (message) {
        case WM_SYSCOMMAND:
            switch (wParam & 0xFFF0) {
                case SC_MINIMIZE:
                    w->showMinimized();
                    break;
                case SC_MAXIMIZE:
                    w->showMaximized();
                    break;
                case SC_RESTORE:
                    w->showNormal();
                    break;
                case SC_CLOSE:
                    // Goes through the virtual WindowProc instead of calling DestroyWindow
                    // directly, so a subclass that handles WM_CLOSE can refuse.
                    WindowProc(WM_CLOSE, 0, 0);
                    break;
            }
            return 0;
        case WM_CLOSE:
            DestroyWindow();
            return 0;
        case WM_SETTEXT:
            return TRUE;
        default:
            return 0;
    }
}

bool CWnd::OnPaint(CDC&) { return false; }

void CWnd::ModifyStyle(DWORD remove, DWORD add) {
    // Removes first, then adds: WS_VISIBLE | WS_DISABLED (0x18000000) with remove WS_DISABLED and
    // add WS_TABSTOP becomes 0x10010000. Only the stored bits change; the widget's enabled state
    // is left as it is.
    style_ = (style_ & ~remove) | add;
    if (widget_) widget_->update();
}

void CWnd::SetWindowText(const std::wstring& text) {
    if (!widget_) return;
    if (auto* edit = qobject_cast<QLineEdit*>(widget_.data()))
        edit->setText(QString::fromStdWString(text));
    else
        widget_->setWindowTitle(QString::fromStdWString(text));
    widget_->update();
}

std::wstring CWnd::GetWindowText() const {
    if (!widget_) return std::wstring();
    if (auto* edit = qobject_cast<QLineEdit*>(widget_.data())) return edit->text().toStdWString();
    return widget_->windowTitle().toStdWString();
}

// Returns whether the window was visible before the call, not whether this call showed it. Hiding
// skips WM_WINDOWPOSCHANGING, so only showing can be refused.
BOOL CWnd::ShowWindow(int command) {
    if (!widget_) return FALSE;
    BOOL wasVisible = widget_->isVisible();
    if (command == SW_HIDE) {
        widget_->hide();
        return wasVisible;
    }
    WINDOWPOS pos;
    pos.hwnd = m_hWnd;
    pos.flags = SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE;
    WindowProc(WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    if (!(pos.flags & SWP_SHOWWINDOW)) return wasVisible;
    if (command == SW_MINIMIZE)
        widget_->showMinimized();
    else if (command == SW_RESTORE)
        widget_->showNormal();
    else
        widget_->show();
    if (!widget_->parentWidget()) {
        widget_->raise();
        widget_->activateWindow();
    }
    return wasVisible;
}

bool CWnd::IsWindowVisible() const { return widget_ && widget_->isVisible(); }

void CWnd::EnableWindow(BOOL enable) {
    if (widget_) widget_->setEnabled(enable != 0);
}

bool CWnd::IsWindowEnabled() const { return widget_ && widget_->isEnabled(); }

bool CWnd::IsIconic() const { return widget_ && widget_->isMinimized(); }

bool CWnd::IsZoomed() const { return widget_ && widget_->isMaximized(); }

void CWnd::MoveWindow(int x, int y, int w, int h, BOOL repaint) {
    if (!widget_) return;
    widget_->setGeometry(x, y, w, h);
    if (repaint) widget_->update();
}

void CWnd::SetWindowPos(int x, int y, int w, int h, UINT flags) {
    if (!widget_) return;
    if (!(flags & SWP_NOSIZE)) widget_->resize(w, h);
    if (!(flags & SWP_NOMOVE)) widget_->move(x, y);
}

void CWnd::GetWindowRect(CRect* r) const {
    if (!widget_) {
        *r = CRect();
        return;
    }
    QPoint tl = widget_->parentWidget() ? widget_->mapToGlobal(QPoint(0, 0)) : widget_->pos();
    *r = CRect(tl.x(), tl.y(), tl.x() + widget_->width(), tl.y() + widget_->height());
}

void CWnd::GetClientRect(CRect* r) const {
    *r = widget_ ? CRect(0, 0, widget_->width(), widget_->height()) : CRect();
}

void CWnd::ScreenToClient(CPoint* p) const {
    CRect wr;
    GetWindowRect(&wr);
    p->x -= wr.left;
    p->y -= wr.top;
}

void CWnd::Invalidate(BOOL) {
    if (widget_) widget_->update();
}

void CWnd::SetFocus() {
    if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

bool CWnd::HasFocus() const { return widget_ && widget_->hasFocus(); }

// Skips widgets that have no hook or no owner and returns the first owner found, so a control
// inside a dialog's client area gets the dialog.
CWnd* CWnd::GetParent() const {
    if (!widget_) return nullptr;
    for (QWidget* p = widget_->parentWidget(); p; p = p->parentWidget())
        if (CLayerWidgetHook* h = HookOf(p); h && h->owner) return h->owner;
    return nullptr;
}

void CWnd::SetIcon(const QImage& icon, BOOL big) {
    (big ? bigIcon_ : smallIcon_) = icon;
    // Only the big icon becomes the Qt window icon; the small one is kept for GetSmallIcon, which
    // the skinned caption draws. A null image is stored but leaves the window icon unchanged.
    if (widget_ && big && !icon.isNull()) widget_->setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    if (widget_) widget_->update();
}

// A second call with the same id restarts that timer with the new interval instead of adding
// another. The timer repeats until KillTimer or the window's end; a result of 0 means there was no
// widget.
UINT CWnd::SetTimer(UINT id, UINT elapseMs) {
    if (!widget_) return 0;
    QTimer*& t = timers_[id];
    if (!t) {
        t = new QTimer;
        QObject::connect(t, &QTimer::timeout, [this, id] { WindowProc(WM_TIMER, id, 0); });
    }
    t->start(int(elapseMs));
    return id;
}

BOOL CWnd::KillTimer(UINT id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return FALSE;
    // The timer may be the one whose tick is running this call.
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
    return TRUE;
}

QImage CWnd::Grab() {
    if (!widget_) return QImage();
    return widget_->grab().toImage();
}
