/*
 * Decides where top-level windows and popups open: PlaceOver centres a window on its owner's
 * visible frame or on the screen, PopupPosition flips a popup around its anchor, and both clamp
 * through KeepInside to the available area that ScreenAreaAt finds.
 */
#include "ui/platform/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace {

// Clamps so the whole size fits in the area, with the top-left edge winning when it cannot: area
// right 1919, width 400 and x 1700 give min(1700, 1520) = 1520.
QPoint KeepInside(QPoint topLeft, QSize size, const QRect& area) {
    int x = std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - size.width()));
    int y = std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

}  // namespace

QRect ScreenAreaAt(QPoint near) {
    QScreen* screen = QGuiApplication::screenAt(near);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void PlaceOver(QWidget* owner, QWidget* window) {
    if (!window) return;
    QWidget* top = owner ? owner->window() : nullptr;
    QSize size = window->size();
    QRect over;
    if (top && top != window && top->isVisible() && !top->isMinimized()) over = top->frameGeometry();
    QRect area = ScreenAreaAt(over.isValid() ? over.center() : QPoint());
    if (!over.isValid()) over = area;
    // QRect::center rounds down because the right edge is inclusive, hence the +1: over 0..1919
    // with width 400 gives x 760, which leaves 760 pixels on each side.
    QPoint centred(over.center().x() + 1 - size.width() / 2, over.center().y() + 1 - size.height() / 2);
    window->move(KeepInside(centred, size, area));
}

QPoint PopupPosition(QPoint anchor, QSize size, const QRect& screen) {
    QPoint p = anchor;
    if (p.x() + size.width() > screen.right() + 1) p.setX(anchor.x() - size.width());
    if (p.y() + size.height() > screen.bottom() + 1) p.setY(anchor.y() - size.height());
    return KeepInside(p, size, screen);
}
