// CDialog: a window built from a dialog template (a C++ table in dialog
// units), with its controls as child CWnds, run modally or shown.
//
// Geometry: dialog units convert with a base of 6 x 13 pixels (96 DPI):
// x px = x * 6 / 4, y px = y * 13 / 8. The template gives the client area;
// a class that paints its own frame (CSkinDialog) asks for insets around
// it, so the frame never eats into the controls' room. Without insets the
// window manager draws the frame.
//
// The window is two widgets: the frame (the top-level widget, whose handle
// is the dialog's) and the client area inside it, which holds the
// controls. Non-client mouse input arrives as WM_NCHITTEST and
// WM_NCLBUTTON* with screen coordinates; the default of WM_NCLBUTTONDOWN on
// HTCAPTION starts a window-manager move.
//
// DoModal runs one loop of the layer's loop stack: EndDialog ends it with
// the result; WM_QUIT (PostQuitMessage) ends it with -1. UI thread only.
#pragma once

#include <QEventLoop>
#include <memory>
#include <vector>

#include "ui/platform/Controls.h"

// One control of a template. cls: L"BUTTON", L"EDIT" or L"STATIC".
struct DialogItem {
    const wchar_t* cls;
    const wchar_t* text;
    int id;
    int x, y, cx, cy;  // dialog units
    DWORD style;
};

struct DialogTemplate {
    DWORD style;  // WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX, ...
    int cx, cy;   // client size in dialog units
    const wchar_t* caption;
    std::vector<DialogItem> items;
};

constexpr int DluToPixelsX(int x) { return x * 6 / 4; }
constexpr int DluToPixelsY(int y) { return y * 13 / 8; }

struct FrameInsets {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class CDialog : public CWnd {
public:
    CDialog(const DialogTemplate* dialogTemplate, CWnd* parent);
    ~CDialog() override;

    // Creates the windows and runs OnInitDialog; then shows the dialog
    // (modeless use). False when it already exists.
    bool Create();
    int DoModal();
    void EndDialog(int result);

    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // WM_COMMAND other than IDOK and IDCANCEL.
    virtual BOOL OnCommand(WPARAM, LPARAM) { return FALSE; }
    virtual void OnTimer(UINT) {}

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void GetClientRect(CRect* r) const override;

    CWnd* GetDlgItem(int id) const;
    // Rebinds the template's control `id` to `control` (kept alive by the
    // caller, normally a member of the dialog class).
    bool SubclassDlgItem(int id, CWnd* control);

    QWidget* GetClientWidget() const { return client_; }
    const DialogTemplate* Template() const { return template_; }
    CWnd* ParentWindow() const { return parent_; }
    int ModalResult() const { return result_; }

    // The frame around the client area that this class paints itself; none
    // by default (the window manager's frame).
    virtual FrameInsets GetFrameInsets() const { return {}; }
    // Frame painting and the background of the client area.
    virtual void DrawNonClient(CDC&) {}
    virtual bool OnEraseBkgnd(CDC& dc);
    // The brush (a solid colour) the dialog hands its controls for their
    // background (WM_CTLCOLOR); false: the system's face colour.
    virtual bool OnCtlColor(COLORREF*) { return false; }
    bool OnPaint(CDC& dc) override { return OnEraseBkgnd(dc); }
    // Resizes the window so that its client area is cx x cy pixels.
    void SetClientSize(int cx, int cy);

private:
    void BuildWindows();

    const DialogTemplate* template_;
    CWnd* parent_;
    QWidget* client_ = nullptr;
    std::vector<std::unique_ptr<CWnd>> defaultControls_;
    QEventLoop* loop_ = nullptr;
    bool ended_ = false;
    int result_ = IDCANCEL;
};
