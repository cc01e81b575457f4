// Where a new top-level window opens: centred on the window it belongs to
// while that one shows, else centred on the screen; and a popup kept on
// the screen, flipped to the other side of its anchor point where it would
// run off an edge (a menu opened at the tray in a corner). UI thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The available area of the screen that holds `near` (the primary screen
// when none does).
QRect ScreenAreaAt(QPoint near);
// Moves `window` (a top-level widget, sized already) so that it is centred
// on `owner`'s top-level window when that is visible and not minimised,
// else on the screen; either way inside the screen's available area.
void PlaceOver(QWidget* owner, QWidget* window);
// The top-left of a popup of `size` opened at `anchor` within `screen`.
QPoint PopupPosition(QPoint anchor, QSize size, const QRect& screen);
