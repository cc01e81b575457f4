// CButtonST: a flat icon button. Face in the system button colour, a raised
// frame under the mouse and a sunken one while pressed, an icon chosen by
// state (a grey or darker copy can stand for the disabled or second icon)
// and its caption, engraved when disabled. Without a second icon the first
// one is shown in every state. UI thread only.
#pragma once

#include <QImage>

#include "ui/controls/HoverButtons.h"

class CButtonST : public CToggleOwnerDrawButton {
public:
    // Stands for the second or disabled icon.
    enum IconMarker { kNone = 0, kGreyCopy = -2, kDarkerCopy = -3 };

    // Icon resources of the program; 0 none, or one of the markers.
    int SetIconsFromResources(int first, int second, int disabled);
    // A null first icon clears every slot. Returns 0.
    int SetIcons(const QImage& first, const QImage& second, int secondMarker, const QImage& disabled,
                 int disabledMarker);
    int SetHoverCursor(bool hand);

    void DrawItem(DRAWITEMSTRUCT* dis) override;
    const QImage& Icon(int slot) const { return icons_[slot]; }
    // Slot shown for the item state (0 first, 1 second, 2 disabled).
    int IconSlot(bool pressed, bool disabled) const;

    static QImage GreyCopy(const QImage& icon);
    static QImage DarkerCopy(const QImage& icon);

private:
    QImage icons_[3];
};
