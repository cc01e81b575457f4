// CSkinCheckBox: a check box (or push button of the template) drawn from
// the skin's eight-cell check box bitmap, with hover and pressed cells and
// its text in the skin's colour. Without the check box section of the
// skin it draws as a system check box. The box is composed over a cache of
// the dialog's background under it (kept until a colour change). UI
// thread only.
#pragma once

#include <QImage>

#include "ui/controls/HoverButtons.h"

class CSkinCheckBox : public CToggleOwnerDrawButton {
public:
    int GetCheck() const { return checked_; }
    void SetCheck(int state, bool repaint = true);
    void DrawItem(DRAWITEMSTRUCT* dis) override;
    // Cell (1..8) for the current state.
    int CellIndex(UINT itemState) const;

private:
    QImage background_;  // the parent's background under the control
};
