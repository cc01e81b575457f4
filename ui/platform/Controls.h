// The standard controls of the dialog templates: push button and check box
// (CButton), one-line edit (CEdit) and static text or picture (CStatic).
//
// Their default look is the system's (Qt's style, with the fixed colours
// of SysColors.h); an owner-drawn button (type BS_OWNERDRAW) paints through
// DrawItem instead. A click (mouse released inside, or the space key)
// reaches the control's own OnClicked first (the reflected notice) and then
// the parent as WM_COMMAND BN_CLICKED. UI thread only.
#pragma once

#include <QLineEdit>

#include "ui/platform/Wnd.h"

class CButton : public CWnd {
public:
    // Makes the window: a child of `parent` at r (pixels, parent's client).
    void Create(const std::wstring& text, DWORD style, const CRect& r, CWnd* parent, int id);

    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnPaint(CDC& dc) override;
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    // The reflected BN_CLICKED; the parent is told afterwards.
    virtual void OnClicked() {}

    int GetCheck() { return int(SendMessage(BM_GETCHECK)); }
    void SetCheck(int state) { SendMessage(BM_SETCHECK, WPARAM(state)); }
    UINT GetItemState() const;
    // What a click does (also for tests): reflected notice, then the parent.
    void Click();

protected:
    void DrawSystemButton(CDC& dc, DWORD type, UINT state);

    bool mouseDown_ = false;  // left button went down on us and is held
    bool inside_ = false;     // ... and the cursor is over us
    bool keyDown_ = false;    // space held with the focus on us
    int checkState_ = 0;      // system check boxes
};

class CEdit : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    // Selects from..to (-1, -1: caret to the end) and scrolls it into view.
    void SetSel(int from, int to);
};

class CStatic : public CWnd {
public:
    void Create(const std::wstring& text, DWORD style, const CRect& r, CWnd* parent, int id);
    bool OnPaint(CDC& dc) override;
    // An icon static: the picture fills the control in place of the text.
    void SetIconImage(const QImage& icon);

private:
    QImage icon_;
};

// The line edit of CEdit: forwards input and paint to its CWnd, keeps Qt's
// own editing.
class CLayerLineEdit : public QLineEdit {
public:
    explicit CLayerLineEdit(QWidget* parent);
    CLayerWidgetHook hook;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};

// The fixed system colours as a Qt palette (the standard controls' look).
QPalette SystemPalette();

// The widget a CWnd child is placed in: a dialog's client area.
QWidget* ClientWidgetOf(CWnd* parent);
