// CWnd: a window of the MFC-shaped layer over one Qt widget.
//
// A CWnd owns its handle (ui/platform/Messaging.h) for as long as its
// widget lives. Input and paint events of the widget arrive as window
// messages through the virtual WindowProc, so a control class handles them
// as the Windows control it stands for would (WM_MOUSEMOVE, WM_TIMER, BM_SETCHECK, ...);
// DefWindowProc is the layer's default handling. Widgets only draw and
// forward input: the logic stays in the CWnd classes.
//
// Ownership: a top-level CWnd owns its widget; child widgets belong to
// their parent widget and die with it (their CWnd then loses its handle).
// "Subclassing" rebinds an existing child widget (and its handle) to
// another CWnd object, which the caller keeps alive at least as long as the
// window. UI thread only, except where Messaging.h says otherwise.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <string>

#include "ui/platform/DC.h"
#include "ui/platform/Messaging.h"

constexpr UINT BN_CLICKED = 0;
constexpr UINT EN_CHANGE = 0x0300;

constexpr LPARAM MAKELPARAM(int lo, int hi) {
    return LPARAM(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi) {
    return WPARAM(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}
constexpr int GET_X_LPARAM(LPARAM l) { return int16_t(l & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM l) { return int16_t((l >> 16) & 0xFFFF); }
constexpr int LOWORD(uintptr_t v) { return int(v & 0xFFFF); }
constexpr int HIWORD(uintptr_t v) { return int((v >> 16) & 0xFFFF); }

// The cursor in screen coordinates and the left button's state. Tests may
// pin them (SetCursorOverride); otherwise they come from Qt.
CPoint GetCursorPos();
bool IsLeftButtonDown();
void SetCursorOverride(bool active, CPoint pos = {}, bool leftDown = false);

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = 0;
    HWND GetSafeHwnd() const { return m_hWnd; }
    QWidget* GetWidget() const { return widget_.data(); }
    int GetDlgCtrlID() const { return id_; }

    // Binds a widget this object made (owned: deleted with the object when
    // it has no parent widget) and gives it a handle.
    void AttachWidget(QWidget* widget, DWORD style, int id);
    // Takes over another CWnd's widget and handle (the layer's subclassing);
    // then PreSubclassWindow runs. False when `from` has no window.
    bool SubclassWindowFrom(CWnd* from);
    virtual void PreSubclassWindow() {}
    void DestroyWindow();

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Paint: true when the window painted itself; false lets the widget's
    // own drawing run.
    virtual bool OnPaint(CDC& dc);
    // Painted before OnPaint over the whole widget (a control's frame).
    virtual void OnNcPaint(CDC&) {}

    LRESULT SendMessage(UINT m, WPARAM w = 0, LPARAM l = 0) { return ::SendMessage(m_hWnd, m, w, l); }
    BOOL PostMessage(UINT m, WPARAM w = 0, LPARAM l = 0) { return ::PostMessage(m_hWnd, m, w, l); }

    DWORD GetStyle() const { return style_; }
    void ModifyStyle(DWORD remove, DWORD add);
    void SetWindowText(const std::wstring& text);
    std::wstring GetWindowText() const;
    // Through WM_WINDOWPOSCHANGING, so a window can refuse to be shown.
    BOOL ShowWindow(int command);
    bool IsWindowVisible() const;
    void EnableWindow(BOOL enable);
    bool IsWindowEnabled() const;
    bool IsIconic() const;
    bool IsZoomed() const;
    void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE);
    void SetWindowPos(int x, int y, int w, int h, UINT flags);
    // Window rectangle in screen coordinates; client rectangle from (0, 0).
    void GetWindowRect(CRect* r) const;
    virtual void GetClientRect(CRect* r) const;
    void ScreenToClient(CPoint* p) const;
    void Invalidate(BOOL erase = TRUE);
    void SetFocus();
    bool HasFocus() const;
    CWnd* GetParent() const;
    void SetIcon(const QImage& icon, BOOL big);
    QImage GetSmallIcon() const { return smallIcon_; }

    UINT SetTimer(UINT id, UINT elapseMs);
    BOOL KillTimer(UINT id);

    // Pixels of the window as they would show (for tests and screenshots).
    QImage Grab();

protected:
    // Called when the widget dies under us (its parent went first).
    virtual void OnWindowGone() {}
    void SetStyleBits(DWORD style) { style_ = style; }

private:
    friend class CLayerWidgetHook;
    void WidgetDestroyed();

    QPointer<QWidget> widget_;
    bool ownsWidget_ = false;
    DWORD style_ = 0;
    int id_ = 0;
    std::map<UINT, class QTimer*> timers_;
    QImage smallIcon_;
    QImage bigIcon_;
};

// Glue between a widget and its CWnd (used by the layer's widget classes).
class CLayerWidgetHook {
public:
    explicit CLayerWidgetHook(QWidget* self) : self_(self) {}
    ~CLayerWidgetHook();
    CWnd* owner = nullptr;
    // False for a widget that shares its owner's handle (a dialog's client
    // area): its death does not end the window.
    bool ownsHandle = true;
    // Each returns true when the owner consumed the event.
    bool Paint();
    bool Event(QEvent* e);

private:
    bool ParentIsSameWindow(CWnd* owner) const;
    QWidget* self_;
};
// Every widget of the layer carries its hook in this property.
CLayerWidgetHook* HookOf(QWidget* w);

// A plain widget forwarding everything to its CWnd.
class CLayerWidget : public QWidget {
public:
    explicit CLayerWidget(QWidget* parent = nullptr);
    CLayerWidgetHook hook;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};
