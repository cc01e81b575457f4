/*
 * Paints an owner-drawn button as a flat face with a raised or sunken frame, an icon from one of
 * three slots and a wrapped, centred caption. SetIcons fills the slots and can build the second or
 * disabled slot from the first when given a marker. IconSlot picks the slot at paint time from the
 * pressed, hover and check-box state kept by the base class.
 */
#include "ui/controls/ButtonST.h"

#include <QWidget>

#include "ui/platform/Resources.h"
#include "ui/platform/SysColors.h"

namespace {

// A marker swaps the given image for a copy made from the first icon; any other value, kNone
// included, keeps the given image, which may be null.
QImage Copy(const QImage& first, const QImage& given, int marker) {
    if (marker == CButtonST::kGreyCopy) return CButtonST::GreyCopy(first);
    if (marker == CButtonST::kDarkerCopy) return CButtonST::DarkerCopy(first);
    return given;
}

template <class F>
QImage MapPixels(const QImage& icon, F f) {
    QImage out = icon.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            QRgb p = line[x];
            int r = qRed(p), g = qGreen(p), b = qBlue(p);
            if (r == 0 && g == 0 && b == 0) continue;  // black stays black; the alpha (the mask) is kept
            f(r, g, b);
            line[x] = qRgba(r, g, b, qAlpha(p));
        }
    }
    return out;
}

}  // namespace

QImage CButtonST::GreyCopy(const QImage& icon) {
    return MapPixels(icon,
                     [](int& r, int& g, int& b) { r = g = b = int(0.299 * r + 0.587 * g + 0.114 * b); });
}

// Each channel keeps three quarters of its value, truncated, so 200 becomes 150 and 1 becomes 0.
QImage CButtonST::DarkerCopy(const QImage& icon) {
    return MapPixels(icon, [](int& r, int& g, int& b) {
        r = int(r - 0.25 * r);
        g = int(g - 0.25 * g);
        b = int(b - 0.25 * b);
    });
}

int CButtonST::SetIconsFromResources(int first, int second, int disabled) {
    // Ids of 0 or below load nothing, and a negative second or disabled id is passed on as its
    // marker, so (101, kGreyCopy, 0) gives icon 101, its grey copy as second and no disabled icon.
    auto load = [](int id) { return id > 0 ? LoadIconResource(id) : QImage(); };
    return SetIcons(load(first), load(second), second < 0 ? second : kNone, load(disabled),
                    disabled < 0 ? disabled : kNone);
}

int CButtonST::SetIcons(const QImage& first, const QImage& second, int secondMarker, const QImage& disabled,
                        int disabledMarker) {
    // Every slot is cleared first, so a null first icon leaves the button iconless and DrawItem
    // draws the caption alone.
    for (QImage& i : icons_) i = QImage();
    if (first.isNull()) {
        Invalidate(FALSE);
        return 0;
    }
    icons_[0] = first;
    icons_[1] = Copy(first, second, secondMarker);
    icons_[2] = Copy(first, disabled, disabledMarker);
    Invalidate(FALSE);
    return 0;
}

int CButtonST::SetHoverCursor(bool hand) {
    if (hand && GetWidget()) GetWidget()->setCursor(Qt::PointingHandCursor);
    return 0;
}

int CButtonST::IconSlot(bool pressed, bool disabled) const {
    int slot;
    if (pressed || (!checkBoxMode_ && hover_))
        slot = 1;
    else if (disabled)
        slot = 2;
    else
        slot = icons_[1].isNull() ? 0 : 1;
    // A button given only its first icon keeps showing it.
    if (icons_[slot].isNull()) slot = 0;
    return slot;
}

void CButtonST::DrawItem(DRAWITEMSTRUCT* dis) {
    CDC& dc = *dis->pDC;
    const CRect R = dis->rcItem;
    bool selected = (dis->itemState & ODS_SELECTED) != 0;
    // In check-box mode a checked button is drawn pressed even with the mouse up.
    bool pressed = checkBoxMode_ ? (selected || checked_) : selected;
    bool focused = (dis->itemState & ODS_FOCUS) != 0;
    bool disabled = (dis->itemState & ODS_DISABLED) != 0;
    dc.SetBkMode(TRANSPARENT);
    COLORREF face = GetSysColor(COLOR_BTNFACE), text = GetSysColor(COLOR_BTNTEXT);
    (void)focused;
    dc.FillSolidRect(R, face);
    if (pressed)
        dc.Draw3dRect(R, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    else if (hover_)
        dc.Draw3dRect(R, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));

    std::wstring caption = GetWindowText();
    CRect captionRect = R;
    if (!icons_[0].isNull()) {
        const QImage& icon = icons_[IconSlot(pressed, disabled)];
        CRect image = R;
        // With a caption the icon sits 3 pixels in from the left and the caption box starts after
        // it; without one the icon is centred, so a 16-wide icon on an 80-wide button lands at
        // left + 32.
        if (!caption.empty()) {
            image.left += 3;
            captionRect.left += icon.width() + 3;
        } else {
            image.left += (R.Width() - icon.width()) / 2;
        }
        image.top += (R.Height() - icon.height()) / 2;
        // Only push buttons shift their content one pixel when pressed; a checked check box keeps
        // it in place.
        if (pressed && !checkBoxMode_) image.OffsetRect(1, 1);
        dc.BitBlt(image.left, image.top, icon, 0, 0, std::min(icon.width(), image.Width()),
                  std::min(icon.height(), image.Height()));
    }
    if (!caption.empty()) {
        if (pressed && !checkBoxMode_) captionRect.OffsetRect(1, 1);
        dc.SelectFont(DefaultGuiFont());
        CRect measured = captionRect;
        // DT_CALCRECT only measures the wrapped text into measured; nothing is drawn until that
        // box is centred inside captionRect.
        dc.DrawText(caption, &measured, DT_WORDBREAK | DT_CENTER | DT_CALCRECT);
        int dx = (captionRect.Width() - measured.Width()) / 2,
            dy = (captionRect.Height() - measured.Height()) / 2;
        CRect centred(captionRect.left + dx, captionRect.top + dy, captionRect.left + dx + measured.Width(),
                      captionRect.top + dy + measured.Height());
        // A disabled caption is drawn twice: in highlight colour one pixel down and right, then in
        // shadow colour on top, which gives the engraved look.
        if (disabled) {
            CRect engraved = centred;
            engraved.OffsetRect(1, 1);
            dc.SetTextColor(GetSysColor(COLOR_BTNHIGHLIGHT));
            dc.DrawText(caption, &engraved, DT_WORDBREAK | DT_CENTER);
            dc.SetTextColor(GetSysColor(COLOR_BTNSHADOW));
        } else {
            dc.SetTextColor(text);
        }
        dc.DrawText(caption, &centred, DT_WORDBREAK | DT_CENTER);
    }
}
