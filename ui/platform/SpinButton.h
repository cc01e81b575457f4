// CSpinButtonCtrl: the up-down control beside an integer edit (its buddy).
// A click on the upper half steps the buddy's number up, on the lower half
// down, within the range; with wrapping a step past one end lands on the
// other. Templates name it L"msctls_updown32". UI thread only.
#pragma once

#include "ui/platform/Wnd.h"

constexpr DWORD UDS_WRAP = 0x0001;
constexpr DWORD UDS_SETBUDDYINT = 0x0002;

class CSpinButtonCtrl : public CWnd {
public:
    void Create(DWORD style, const CRect& r, CWnd* parent, int id);
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const { lower = lower_, upper = upper_; }
    // The buddy is not owned; it must outlive this control's use.
    void SetBuddy(CWnd* buddy) { buddy_ = buddy; }
    CWnd* GetBuddy() const { return buddy_; }
    // The buddy's number, clamped to the range (the lower end when the
    // text is not a number).
    int GetPos() const;
    void SetPos(int pos);
    // One step up (+1) or down (-1), as a click on an arrow does.
    void Step(int delta);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnPaint(CDC& dc) override;

private:
    int lower_ = 0, upper_ = 100;
    CWnd* buddy_ = nullptr;
};

// Lets dialog templates name the control; idempotent.
void RegisterSpinButtonClass();
