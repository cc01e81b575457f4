/*
 * Keeps tray icons in a map keyed by owner window and id, each entry owning its QSystemTrayIcon,
 * so erasing an entry destroys the icon. TrayArea returns a desktop area, made on first use,
 * unless SetTrayArea has installed another.
 */
#include "ui/platform/TrayArea.h"

#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <map>
#include <memory>
#include <utility>

#include "ui/platform/Messaging.h"

namespace {

class CDesktopTrayArea : public ITrayArea {
public:
    bool IsAvailable() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    bool Add(const TrayIconRecord& record) override {
        auto key = std::make_pair(record.owner, record.id);
        if (icons_.count(key) || !IsAvailable()) return false;
        auto icon = std::make_unique<QSystemTrayIcon>();
        Apply(icon.get(), record);
        // Owner, id and message are copied out so the handler keeps no reference to the record;
        // the icon is the connection's context, so the handler is dropped with it.
        HWND owner = record.owner;
        UINT id = record.id;
        UINT message = record.callbackMessage;
        QObject::connect(icon.get(), &QSystemTrayIcon::activated, icon.get(),
                         [owner, id, message](QSystemTrayIcon::ActivationReason why) {
                             // A zero callback message posts nothing, and activation reasons other
                             // than these three post nothing either.
                             if (!message) return;
                             if (why == QSystemTrayIcon::Context)
                                 PostMessage(owner, message, id, WM_RBUTTONDOWN);
                             else if (why == QSystemTrayIcon::DoubleClick || why == QSystemTrayIcon::Trigger)
                                 // Status-notifier hosts send one activation for a
                                 // click; it stands for the double click that shows
                                 // the window.
                                 PostMessage(owner, message, id, WM_LBUTTONDBLCLK);
                         });
        icon->show();
        icons_[key] = std::move(icon);
        return true;
    }

    bool Modify(const TrayIconRecord& record) override {
        auto it = icons_.find(std::make_pair(record.owner, record.id));
        if (it == icons_.end()) return false;
        Apply(it->second.get(), record);
        return true;
    }

    bool Delete(HWND owner, UINT id) override { return icons_.erase(std::make_pair(owner, id)) > 0; }

private:
    static void Apply(QSystemTrayIcon* icon, const TrayIconRecord& record) {
        // A null picture keeps the current one, while the tooltip is always replaced, so an empty
        // tip clears it.
        if (!record.icon.isNull()) icon->setIcon(QIcon(QPixmap::fromImage(record.icon)));
        icon->setToolTip(QString::fromStdWString(record.tip));
    }

    std::map<std::pair<HWND, UINT>, std::unique_ptr<QSystemTrayIcon>> icons_;
};

ITrayArea* g_area = nullptr;

}  // namespace

ITrayArea& TrayArea() {
    static CDesktopTrayArea desktop;
    return g_area ? *g_area : desktop;
}

void SetTrayArea(ITrayArea* area) { g_area = area; }
