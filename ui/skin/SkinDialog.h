// CSkinDialog: the base of every dialog. A dialog whose template has a
// caption draws its own frame from the skin's dialog section: bitmap title
// bar with icon and caption, three system buttons with hover and pressed
// images, side and bottom borders, a rounded window region and an optional
// bitmap or colour background.
//
// Such a window is frameless (the window manager draws nothing); the frame
// is added around the template's client area (bW left and right, tH on
// top, bH below), so no dialog loses room to it. Dragging the title bar
// moves the window through the window manager. Without a loaded dialog
// section, or without a caption, the window keeps the window manager's
// frame. Geometry (slots, hit test) is in screen coordinates as the
// non-client messages carry it. UI thread only.
#pragma once

#include <QRegion>

#include "ui/platform/Dialog.h"

class CSkinDialog : public CDialog {
public:
    CSkinDialog(const DialogTemplate* dialogTemplate, CWnd* parent);

    void SetTitleCentered(int flag) { centreCaption_ = flag; }
    // Whether this window draws the skin's frame now.
    bool IsSkinActive() const;
    // Slot 0 close, 1 maximize, 2 minimize; any other slot: empty.
    CRect GetSysButtonRect(int slot) const;
    void UpdateRegion();
    QRegion Region() const { return region_; }
    virtual void DrawFrame(CDC& dc);

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    FrameInsets GetFrameInsets() const override;
    void DrawNonClient(CDC& dc) override;
    bool OnEraseBkgnd(CDC& dc) override;
    bool OnCtlColor(COLORREF* brush) override;

    int HasMinimizeBox() const { return minimizeBox_; }
    int HasMaximizeBox() const { return maximizeBox_; }
    int HasCloseBox() const { return closeBox_; }

protected:
    int noSkin_ = 0;
    int minimizeBox_ = 0;
    int maximizeBox_ = 0;
    int closeBox_ = 1;
    int centreCaption_ = 0;
    int boldCaption_ = 1;

private:
    LRESULT HitTest(CPoint screen);
    QRegion region_;
};
