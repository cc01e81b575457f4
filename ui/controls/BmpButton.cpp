/*
 * Paints the button from one bitmap split into four equal horizontal bands, picking the band by
 * the disabled, hover-and-pressed or hover state and stretching it over the whole button, with
 * hover_ kept up to date by the timer-driven base class.
 */
#include "ui/controls/BmpButton.h"

#include "ui/platform/Resources.h"

bool CBmpButton::SetBitmap(int resourceId, bool resize) {
    bitmap_ = LoadBitmapResource(resourceId);
    width_ = bitmap_.width();
    // The bands are a quarter of the height, rounded down: a 100-pixel bitmap gives 25-pixel
    // bands, and band 2 reads source rows 50 to 74.
    stateHeight_ = bitmap_.height() / 4;
    if (resize && !bitmap_.isNull()) SetWindowPos(0, 0, width_, stateHeight_, SWP_NOMOVE);
    Invalidate(FALSE);
    return !bitmap_.isNull();
}

void CBmpButton::DrawItem(DRAWITEMSTRUCT* dis) {
    int row = 0;
    if (dis->itemState & ODS_DISABLED)
        row = 3;
    else if (hover_ && (dis->itemState & ODS_SELECTED))
        row = 2;
    else if (hover_)
        row = 1;
    const int W = dis->rcItem.Width(), H = dis->rcItem.Height();
    CMemDC mem(W, H);
    mem.StretchBlt(CRect(0, 0, W, H), bitmap_, 0, row * stateHeight_, width_, stateHeight_);
    dis->pDC->BitBlt(0, 0, mem.Image(), 0, 0, W, H);
}

LRESULT CBmpButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ERASEBKGND) return TRUE;
    return CHoverTimerButton::WindowProc(message, wParam, lParam);
}
