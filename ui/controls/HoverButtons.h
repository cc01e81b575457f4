// Two behaviours that several owner-drawn buttons share.
//
// CHoverTimerButton: hover from the cursor position checked on every mouse
// move and by timer 251 every 10 ms, which is what ends the hover look when
// the mouse leaves too fast for a last move message; a hand cursor; a
// repaint on every button message. Base of CSkinButton and CBmpButton.
//
// CToggleOwnerDrawButton: a button that records its template type when
// subclassed (check box mode, default button), stays owner-drawn whatever
// BM_SETSTYLE asks, keeps its own checked state, counts a double click as
// two clicks and tracks hover from mouse moves and leave notices. Base of
// CSkinCheckBox and CButtonST.
#pragma once

#include "ui/platform/Controls.h"

class CHoverTimerButton : public CButton {
public:
    static constexpr UINT kHoverTimer = 251;

    void PreSubclassWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool IsHovering() const { return hover_; }

protected:
    bool hover_ = false;
    bool timerRunning_ = false;
    CPoint lastCursor_ = GetCursorPos();
    int handCursor_ = 1;
};

class CToggleOwnerDrawButton : public CButton {
public:
    void PreSubclassWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnClicked() override;

    int GetCheckState() const { return checked_; }
    bool IsCheckBoxMode() const { return checkBoxMode_; }
    bool IsDefaultButton() const { return defaultButton_; }
    bool IsHovering() const { return hover_; }
    DWORD InitialButtonType() const { return initialType_; }

protected:
    void ClearHover();
    bool hover_ = false;
    bool checkBoxMode_ = false;
    bool defaultButton_ = false;
    int checked_ = 0;
    DWORD initialType_ = 15;
};
