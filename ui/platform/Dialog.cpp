/*
 * Builds a dialog's two widgets and its controls from the template, runs the modal loop, and
 * provides the default message handling. The frame widget turns its mouse input into WM_NCHITTEST
 * and WM_NCLBUTTON* messages through the dialog's WindowProc. By default that treats the whole
 * window as caption and passes caption and edge presses to the window manager. Create builds,
 * places, initialises and shows the dialog; DoModal then runs a nested event loop, which EndDialog
 * or WM_QUIT ends, and afterwards destroys the windows and the template's controls.
 */
#include "ui/platform/Dialog.h"

#include "ui/platform/ControlClasses.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "ui/platform/SysColors.h"
#include "ui/platform/WindowPlacement.h"

namespace {

// The top-level widget of a dialog: paints the frame through the dialog and
// turns its own mouse input into non-client messages.
class CFrameWidget : public CLayerWidget {
public:
    explicit CFrameWidget(CDialog* dialog) : dialog_(dialog) {}

protected:
    // Every mouse event is hit-tested with its screen position and then consumed. Only left-button
    // presses, releases and double clicks go on as WM_NCLBUTTON* with the hit code; moves and
    // other buttons stop after the hit test.
    bool event(QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseMove:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick: {
                auto* m = static_cast<QMouseEvent*>(e);
                // Before the dialog has a handle, the event falls through to the base widget.
                if (!dialog_->m_hWnd) break;
                QPoint g = m->globalPosition().toPoint();
                LPARAM pt = MAKELPARAM(g.x(), g.y());
                LRESULT hit = dialog_->WindowProc(WM_NCHITTEST, 0, pt);
                if (e->type() == QEvent::MouseButtonPress && m->button() == Qt::LeftButton)
                    dialog_->WindowProc(WM_NCLBUTTONDOWN, WPARAM(hit), pt);
                else if (e->type() == QEvent::MouseButtonRelease && m->button() == Qt::LeftButton)
                    dialog_->WindowProc(WM_NCLBUTTONUP, WPARAM(hit), pt);
                else if (e->type() == QEvent::MouseButtonDblClick && m->button() == Qt::LeftButton)
                    dialog_->WindowProc(WM_NCLBUTTONDBLCLK, WPARAM(hit), pt);
                return true;
            }
            case QEvent::Leave:
                // A point far outside any window, so the hit test sees the cursor leave; the
                // result is ignored.
                dialog_->WindowProc(WM_NCHITTEST, 0, MAKELPARAM(-30000, -30000));
                return true;
            default:
                break;
        }
        return CLayerWidget::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The frame paints nothing itself; the dialog draws its own non-client area, which has
        // nothing to draw by default.
        CDC dc(&painter);
        dialog_->DrawNonClient(dc);
    }

private:
    CDialog* dialog_;
};

// The window edges a sizing hit-test code names (none for other codes).
Qt::Edges SizingEdges(int hit) {
    switch (hit) {
        case HTLEFT:
            return Qt::LeftEdge;
        case HTRIGHT:
            return Qt::RightEdge;
        case HTTOP:
            return Qt::TopEdge;
        case HTBOTTOM:
            return Qt::BottomEdge;
        case HTTOPLEFT:
            return Qt::TopEdge | Qt::LeftEdge;
        case HTTOPRIGHT:
            return Qt::TopEdge | Qt::RightEdge;
        case HTBOTTOMLEFT:
            return Qt::BottomEdge | Qt::LeftEdge;
        case HTBOTTOMRIGHT:
            return Qt::BottomEdge | Qt::RightEdge;
        default:
            return {};
    }
}

}  // namespace

CDialog::CDialog(const DialogTemplate* dialogTemplate, CWnd* parent)
    : template_(dialogTemplate), parent_(parent) {}

CDialog::~CDialog() { DestroyWindow(); }

void CDialog::BuildWindows() {
    auto* frame = new CFrameWidget(this);
    // The frame is not deleted on close: the dialog owns its life and destroys it in
    // DestroyWindow.
    frame->setAttribute(Qt::WA_DeleteOnClose, false);
    frame->setFont(DefaultGuiFont());
    AttachWidget(frame, template_->style, 0);
    frame->setWindowTitle(QString::fromStdWString(template_->caption ? template_->caption : L""));
    client_ = new CLayerWidget(frame);
    // The client widget reports to the dialog as its owner but is no handle of its own, so its
    // paint and input reach the dialog's handlers.
    auto* hook = HookOf(client_);
    hook->owner = this;
    hook->ownsHandle = false;
    client_->setFocusPolicy(Qt::NoFocus);
    FrameInsets in = GetFrameInsets();
    // A class with insets paints its own frame, so the window manager's frame is removed.
    if (in.left || in.top || in.right || in.bottom)
        frame->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    SetClientSize(DluToPixelsX(template_->cx), DluToPixelsY(template_->cy));
    for (const DialogItem& item : template_->items) {
        // Item corners are converted separately. For x = 10, cx = 50 the control spans pixels 15
        // to 90, and y = 8 maps to pixel 13.
        CRect r(DluToPixelsX(item.x), DluToPixelsY(item.y), DluToPixelsX(item.x + item.cx),
                DluToPixelsY(item.y + item.cy));
        std::wstring cls = item.cls;
        // Every template control is a visible child, whatever style the item gives.
        DWORD style = item.style | WS_CHILD | WS_VISIBLE;
        std::unique_ptr<CWnd> control;
        if (cls == L"BUTTON") {
            auto b = std::make_unique<CButton>();
            b->Create(item.text ? item.text : L"", style, r, this, item.id);
            control = std::move(b);
        } else if (cls == L"EDIT") {
            auto e = std::make_unique<CEdit>();
            e->Create(style, r, this, item.id);
            if (item.text) e->SetWindowText(item.text);
            control = std::move(e);
        } else if (const ControlFactory* make = FindControlClass(cls)) {
            control = (*make)(style, r, this, item.id, item.text);
        } else {
            auto s = std::make_unique<CStatic>();
            s->Create(item.text ? item.text : L"", style, r, this, item.id);
            control = std::move(s);
        }
        // The dialog owns these controls until DoModal or destruction clears them. SubclassDlgItem
        // may rebind one to a caller's object.
        defaultControls_.push_back(std::move(control));
    }
}

void CDialog::SetClientSize(int cx, int cy) {
    FrameInsets in = GetFrameInsets();
    QWidget* frame = GetWidget();
    if (!frame) return;
    // The frame is the client size plus insets. Insets of 4, 24, 4, 4 around 300 x 200 make a 308
    // x 228 window with the client area at (4, 24).
    frame->resize(cx + in.left + in.right, cy + in.top + in.bottom);
    client_->setGeometry(in.left, in.top, cx, cy);
}

bool CDialog::Create() {
    // A dialog that already has a handle is not built again.
    if (m_hWnd) return false;
    ended_ = false;
    // The result starts as IDCANCEL, so a dialog closed without EndDialog reports cancel.
    result_ = IDCANCEL;
    BuildWindows();
    PlaceOver(parent_ ? parent_->GetWidget() : nullptr, GetWidget());
    OnInitDialog();
    // OnInitDialog may already have ended or destroyed the dialog; it is then never shown.
    if (m_hWnd && !ended_) ShowWindow(SW_SHOW);
    return true;
}

int CDialog::DoModal() {
    if (!Create()) return -1;
    if (m_hWnd && !ended_) {
        QEventLoop loop;
        loop_ = &loop;
        // The loop goes onto the layer's loop stack for the time it runs, and is taken off before
        // anything else happens.
        uilayer::PushModalLoop(&loop);
        int code = loop.exec();
        uilayer::PopModalLoop(&loop);
        loop_ = nullptr;
        // EndDialog exits with 0, so -1 with no EndDialog can only be the quit path.
        if (code == -1 && !ended_) result_ = -1;  // ended by WM_QUIT
    }
    // Windows and template controls are removed, so the same object can run DoModal again.
    DestroyWindow();
    client_ = nullptr;
    defaultControls_.clear();
    return result_;
}

void CDialog::EndDialog(int result) {
    result_ = result;
    ended_ = true;
    // Hidden at once: a modal loop started meanwhile (a box, another dialog)
    // keeps this one's loop from returning until it ends itself.
    if (QWidget* w = GetWidget()) w->hide();
    // Outside a modal loop (modeless use) the dialog is only hidden here.
    if (loop_) loop_->exit(0);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
                OnOK();
                return 0;
            }
            if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
                OnCancel();
                return 0;
            }
            return OnCommand(wParam, lParam);
        case WM_KEYDOWN:
            // Enter (0x0D) acts as a click on IDOK and Escape (0x1B) as a click on IDCANCEL; every
            // other key is swallowed with 0.
            if (wParam == 0x0D) return WindowProc(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            if (wParam == 0x1B) return WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return 0;
        case WM_TIMER:
            OnTimer(UINT(wParam));
            return 0;
        default:
            return DefWindowProc(message, wParam, lParam);
    }
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            // Closing from the window manager runs the same path as the Cancel button, so OnCancel
            // decides.
            return WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        case WM_NCHITTEST:
            // The whole window counts as caption by default. A frame-painting class answers edge
            // codes itself, which the case below turns into resizing.
            return HTCAPTION;
        case WM_NCLBUTTONDOWN:
            if (wParam == HTCAPTION && GetWidget() && GetWidget()->windowHandle())
                GetWidget()->windowHandle()->startSystemMove();
            else if (Qt::Edges edges = SizingEdges(int(wParam));
                     edges && GetWidget() && GetWidget()->windowHandle())
                GetWidget()->windowHandle()->startSystemResize(edges);
            return 0;
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

void CDialog::GetClientRect(CRect* r) const {
    *r = client_ ? CRect(0, 0, client_->width(), client_->height()) : CRect();
}

// The brush starts as the button face, and OnCtlColor may replace it in place; its return value is
// not used.
bool CDialog::OnEraseBkgnd(CDC& dc) {
    CRect r;
    GetClientRect(&r);
    COLORREF brush = GetSysColor(COLOR_BTNFACE);
    OnCtlColor(&brush);
    dc.FillSolidRect(r, brush);
    return true;
}

CWnd* CDialog::GetDlgItem(int id) const {
    if (!client_) return nullptr;
    // Only direct children of the client widget are searched, and the first with the id wins; null
    // before BuildWindows or after DoModal.
    for (QObject* child : client_->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        CLayerWidgetHook* h = HookOf(w);
        if (h && h->owner && h->owner->GetDlgCtrlID() == id) return h->owner;
    }
    return nullptr;
}

bool CDialog::SubclassDlgItem(int id, CWnd* control) {
    CWnd* current = GetDlgItem(id);
    // Fails when no control has the id.
    return current && control->SubclassWindowFrom(current);
}
