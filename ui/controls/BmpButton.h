// CBmpButton: a push button showing one bitmap resource of four stacked
// state images (normal, hover, pressed, disabled) stretched over the
// button, with a hand cursor and hover timer. Draws no text. UI thread.
#pragma once

#include <QImage>

#include "ui/controls/HoverButtons.h"

class CBmpButton : public CHoverTimerButton {
public:
    // Loads the bitmap resource; with resize the button takes the width and
    // a quarter of the height. False when there is no such bitmap.
    bool SetBitmap(int resourceId, bool resize);
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    int StateHeight() const { return stateHeight_; }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    QImage bitmap_;
    int width_ = 0;
    int stateHeight_ = 0;
};
