/*
 * Paints the button from the skin bitmap, which holds one state per row and a left, middle and
 * right piece per row. StateRow picks the row, and DrawItem composes the picture off screen before
 * copying it to the item's DC.
 */
#include "ui/controls/SkinButton.h"

#include "ui/skin/SkinResources.h"

int CSkinButton::StateRow(UINT itemState) const {
    // Disabled wins over everything. Pressed counts only while the mouse is over the button, so a
    // press dragged off it shows the normal row.
    if (itemState & ODS_DISABLED) return 3;
    if (hover_ && (itemState & ODS_SELECTED)) return 2;
    if (hover_) return 1;
    return 0;
}

void CSkinButton::DrawItem(DRAWITEMSTRUCT* dis) {
    const Skin& skin = g_skin();
    if (!skin.buttonLoaded) {
        SendMessage(BM_SETSTYLE, GetStyle() & ~DWORD(0x0B) & 0xFFFF, TRUE);
        Invalidate(TRUE);
        return;
    }
    const SkinButtonSection& b = skin.button;
    const int W = dis->rcItem.Width(), H = dis->rcItem.Height();
    int row = StateRow(dis->itemState);
    COLORREF colors[4] = {b.normalColor, b.activeColor, b.pushColor, b.disabledColor};
    CRect text = dis->rcItem;
    if (row == 2) {
        text.left += 5;
        text.top += 1;
        text.right += 1;
        text.bottom += 1;
    } else {
        text.left += 4;
    }
    CMemDC mem(W, H);
    // Example: row 2 with a stateHeight of 20 reads source rows 40 to 59. The two ends keep their
    // widths, and only the middle piece is stretched to fill W.
    int sy = row * b.stateHeight;
    mem.StretchBlt(CRect(0, 0, b.leftWidth, H), b.bitmap, 0, sy, b.leftWidth, b.stateHeight);
    mem.StretchBlt(CRect(b.leftWidth, 0, W - b.rightWidth, H), b.bitmap, b.leftWidth, sy, b.midWidth,
                   b.stateHeight);
    mem.StretchBlt(CRect(W - b.rightWidth, 0, W, H), b.bitmap, b.leftWidth + b.midWidth, sy, b.rightWidth,
                   b.stateHeight);
    mem.SelectFont(DefaultGuiFont());
    mem.SetBkMode(TRANSPARENT);
    mem.SetTextColor(colors[row]);
    mem.DrawText(GetWindowText(), &text,
                 DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | (b.centerText == 1 ? DT_CENTER : 0));
    dis->pDC->BitBlt(0, 0, mem.Image(), 0, 0, W, H);
}
