/*
 * Bounds the sizes X reports in ConfigureNotify events before Qt handles them. A synthetic event
 * takes the size Qt already has for its window, and every event's width and height are cut to the
 * primary screen's virtual size in device pixels. The filter edits the event in place and never
 * consumes it.
 */
#include "ui/platform/DisplaySizeFilter.h"

#include <xcb/xproto.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace uilayer {

namespace {

// The native size Qt has for the window `id`; empty when it has none.
QSize KnownSize(xcb_window_t id) {
    // Only windows that already have a platform handle are compared, and the logical size is
    // scaled to native pixels.
    for (QWindow* window : QGuiApplication::allWindows())
        if (window->handle() != nullptr && window->winId() == id)
            return window->geometry().size() * window->devicePixelRatio();
    return QSize();
}

class CDisplaySizeFilter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks an event sent by a client rather than by the server, so it is masked
        // out to get the type.
        if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) return false;
        auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        const bool synthetic = (event->response_type & 0x80) != 0;
        QSize known = synthetic ? KnownSize(configure->window) : QSize();
        // A synthetic event of a window Qt does not know keeps its own size, and is then only
        // bounded below.
        if (!known.isEmpty()) {
            configure->width = uint16_t(known.width());
            configure->height = uint16_t(known.height());
        }
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return false;
        const QSize limit = screen->virtualSize() * screen->devicePixelRatio();
        // A limit of at least 1 keeps an empty screen size from clamping the window to zero. With
        // a 3840 x 2160 virtual size at ratio 1, a reported width of 65535 becomes 3840.
        configure->width = uint16_t(std::min<int>(configure->width, std::max(1, limit.width())));
        configure->height = uint16_t(std::min<int>(configure->height, std::max(1, limit.height())));
        // Returning false lets Qt go on to handle the event with the edited size.
        return false;
    }
};

}  // namespace

void InstallDisplaySizeFilter() {
    static CDisplaySizeFilter* filter = nullptr;
    // Installed once, and only on the xcb platform, where the native events are
    // xcb_generic_event_t.
    if (filter != nullptr || QGuiApplication::platformName() != "xcb") return;
    filter = new CDisplaySizeFilter;  // lives as long as the process
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

}  // namespace uilayer
