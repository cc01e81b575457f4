#include "ui/platform/DisplaySizeFilter.h"

#include <xcb/xproto.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace uilayer {

namespace {

class CDisplaySizeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The high bit marks an event a client sent; its size is no less taken.
        if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) return false;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return false;
        const QSize limit = screen->virtualSize() * screen->devicePixelRatio();
        auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        configure->width = uint16_t(std::min<int>(configure->width, std::max(1, limit.width())));
        configure->height = uint16_t(std::min<int>(configure->height, std::max(1, limit.height())));
        return false;
    }
};

}  // namespace

void InstallDisplaySizeFilter() {
    static CDisplaySizeFilter* filter = nullptr;
    if (filter != nullptr || QGuiApplication::platformName() != "xcb") return;
    filter = new CDisplaySizeFilter;  // lives as long as the process
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

}  // namespace uilayer
