// CXColorStatic: a static text with its own text and background colours
// (the system button text on button face until set) and its own font,
// copied from the window when attached. Left, centred (SS_CENTER) or right
// (SS_RIGHT) text; one vertically centred line with SS_CENTERIMAGE, else
// word-wrapped. UI thread only.
#pragma once

#include <QFont>

#include "ui/platform/Controls.h"

constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_CENTERIMAGE = 0x0200;

class CXColorStatic : public CStatic {
public:
    CXColorStatic();
    void PreSubclassWindow() override;
    bool OnPaint(CDC& dc) override;
    // With redraw the control is repainted at once.
    void SetTextColor(COLORREF colour, bool redraw = true);
    void SetBackgroundColor(COLORREF colour, bool redraw = true);
    COLORREF TextColor() const { return text_; }
    COLORREF BackgroundColor() const { return background_; }

private:
    void Redraw();
    COLORREF text_, background_;
    QFont font_;
};
