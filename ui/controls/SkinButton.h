// CSkinButton: a push button drawn from the skin's three-piece, four-state
// button bitmap (normal, hover, pressed, disabled) with hover tracking.
// Without the button section of the skin it turns back into a plain
// system-drawn push button at its first paint, for good. UI thread only.
#pragma once

#include "ui/controls/HoverButtons.h"

class CSkinButton : public CHoverTimerButton {
public:
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    // Row of the button bitmap for the item state (0 normal ... 3 disabled).
    int StateRow(UINT itemState) const;
};
