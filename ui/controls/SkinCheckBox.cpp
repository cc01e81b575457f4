/*
 * Keeps the box's own checked value and maps it, with the item state, to one of eight bitmap
 * cells. It draws that cell and the text over a cached copy of the dialog's background, or uses
 * the system drawing when the skin has no check box section.
 */
#include "ui/controls/SkinCheckBox.h"

#include "ui/platform/Dialog.h"
#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

void CSkinCheckBox::SetCheck(int state, bool repaint) {
    // The value is stored only in check box mode; otherwise the call does nothing.
    if (!checkBoxMode_) return;
    checked_ = state != 0 ? 1 : 0;
    if (repaint) Invalidate(FALSE);
}

int CSkinCheckBox::CellIndex(UINT itemState) const {
    // Unchecked cells are 1 to 4 and checked cells 5 to 8. Example: checked and hovered but not
    // pressed gives 5 + 1 = 6, read at x = 5 * cellWidth.
    int index = checked_ == 1 ? 5 : 1;
    if (itemState & ODS_DISABLED)
        index += 3;
    else if (itemState & ODS_SELECTED)
        index += 2;
    else if (hover_)
        index += 1;
    return index;
}

void CSkinCheckBox::DrawItem(DRAWITEMSTRUCT* dis) {
    const Skin& skin = g_skin();
    CDC& dc = *dis->pDC;
    const CRect& r = dis->rcItem;
    if (!skin.checkBoxLoaded) {
        // Drawn as the system's own check box, once and stable.
        int saved = checkState_;
        checkState_ = checked_;
        DrawSystemButton(dc, checkBoxMode_ ? BS_CHECKBOX : initialType_, dis->itemState);
        checkState_ = saved;
        return;
    }
    const SkinCheckBoxSection& c = skin.checkBox;
    // Built once: the whole dialog background is painted into an image, and the control's own
    // rectangle is cut out of it.
    if (background_.isNull()) {
        auto* dialog = dynamic_cast<CDialog*>(GetParent());
        CRect client;
        if (dialog) dialog->GetClientRect(&client);
        CMemDC parent(std::max(client.Width(), 1), std::max(client.Height(), 1));
        if (dialog) dialog->OnEraseBkgnd(parent);
        QWidget* w = GetWidget();
        background_ = parent.Image().copy(w->x(), w->y(), w->width(), w->height());
    }
    dc.SetBkMode(TRANSPARENT);
    int index = CellIndex(dis->itemState);
    bool leftText = (GetStyle() & BS_LEFTTEXT) != 0;
    int x = leftText ? r.right - 13 : r.left;
    int y = (r.top + r.bottom) / 2 - 6;
    CMemDC mem(r.Width(), r.Height());
    mem.BitBlt(0, 0, background_, 0, 0, r.Width(), r.Height());
    mem.BitBlt(x, y, c.bitmap, (index - 1) * c.cellWidth, 0, c.cellWidth, c.cellHeight);
    dc.BitBlt(0, 0, mem.Image(), 0, 0, r.Width(), r.Height());
    std::wstring text = GetWindowText();
    if (!text.empty()) {
        CRect tr = r;
        if (leftText)
            tr.right -= 15;
        else
            tr.left += 15;
        tr.DeflateRect(1, 1);
        dc.SetTextColor((dis->itemState & ODS_DISABLED) ? GetSysColor(COLOR_GRAYTEXT) : c.textColor);
        dc.SelectFont(DefaultGuiFont());
        dc.DrawText(text, &tr, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | (leftText ? DT_RIGHT : 0));
    }
}
