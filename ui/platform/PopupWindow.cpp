/*
 * Turns a window into a frameless tool popup and installs an application-wide filter that hides it
 * on a mouse press in another window. The filter is a child of the popup's widget, so it goes when
 * that widget does.
 */
#include "ui/platform/PopupWindow.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "ui/platform/Wnd.h"

namespace {

class COutsideClickHider : public QObject {
public:
    COutsideClickHider(CWnd* popup, QWidget* window, QWidget* owner)
        : QObject(window), popup_(popup), window_(window), owner_(owner) {}

    bool eventFilter(QObject* target, QEvent* e) override {
        if (e->type() != QEvent::MouseButtonPress || !window_->isVisible()) return false;
        auto* w = qobject_cast<QWidget*>(target);
        // Presses inside the popup or its children keep it open, and every press still reaches its
        // target (false).
        if (!w || w->window() == window_) return false;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != owner_) return false;  // a box over the popup is open
        popup_->ShowWindow(SW_HIDE);
        return false;
    }

private:
    CWnd* popup_;
    QWidget* window_;
    QWidget* owner_;
};

}  // namespace

void MakeBorderlessPopup(CWnd* popup, CWnd* owner) {
    QWidget* w = popup ? popup->GetWidget() : nullptr;
    if (!w) return;
    bool visible = w->isVisible();
    // Changing the flags hides a visible widget, so it is shown again.
    w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    if (visible) w->show();
    QWidget* ownerWindow = owner && owner->GetWidget() ? owner->GetWidget()->window() : nullptr;
    qApp->installEventFilter(new COutsideClickHider(popup, w, ownerWindow));
}
