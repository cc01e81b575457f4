// CSkinEdit: a one-line edit with a rounded border whose colour follows the
// mouse (from the skin's edit section), and which paints the text of an
// unfocused edit itself on a background colour for its state. A focused
// edit shows Qt's own editing. Without the edit section no border is
// drawn. CTrackControl<CEdit> is the hover tracking beneath it. UI thread.
#pragma once

#include "ui/platform/Controls.h"

template <class Base>
class CTrackControl : public Base {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        LRESULT r = Base::WindowProc(message, wParam, lParam);
        if (message == WM_MOUSEMOVE && !tracking_) {
            // The hover notice of a 1 ms hover time arrives at once.
            tracking_ = true;
            hover_ = true;
            OnHoverEntered();
        } else if (message == WM_MOUSELEAVE) {
            hover_ = false;
            tracking_ = false;
            OnHoverLeft();
        }
        return r;
    }
    bool IsHovering() const { return hover_; }

protected:
    virtual void OnHoverEntered() {}
    virtual void OnHoverLeft() {}
    bool tracking_ = false;
    bool hover_ = false;
};

class CSkinEdit : public CTrackControl<CEdit> {
public:
    void PreSubclassWindow() override;
    void OnNcPaint(CDC& dc) override;
    bool OnPaint(CDC& dc) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    COLORREF BorderColor() const;
    COLORREF BackgroundColor() const;

protected:
    void OnHoverEntered() override { Invalidate(FALSE); }
    void OnHoverLeft() override { Invalidate(FALSE); }

private:
    bool ReadOnlyOrDisabled() const;
    COLORREF disabledBorder_ = RGB(232, 222, 222);
};
