/*
 * Keeps one notification-area icon in step with its record. SetIcon adds or modifies the icon and
 * remembers whether the area accepted it; a null picture or destruction deletes it.
 */
#include "ui/TrayIcon.h"

#include "ui/platform/Resources.h"

CTrayIcon::CTrayIcon(UINT id) { record_.id = id; }

CTrayIcon::~CTrayIcon() {
    if (shown_) TrayArea().Delete(record_.owner, record_.id);
}

void CTrayIcon::SetNotificationWnd(HWND window, UINT message) {
    record_.owner = window;
    record_.callbackMessage = message;
}

bool CTrayIcon::SetIcon(const QImage& icon, const std::wstring* tip) {
    // A longer tooltip is cut to 127 characters.
    if (tip) record_.tip = tip->substr(0, kMaxTip);
    if (icon.isNull()) {
        if (!shown_) return true;
        shown_ = false;
        record_.icon = QImage();
        return TrayArea().Delete(record_.owner, record_.id);
    }
    record_.icon = icon;
    bool ok = shown_ ? TrayArea().Modify(record_) : TrayArea().Add(record_);
    // A refusal marks the icon absent, so the next picture adds it again.
    shown_ = ok;
    return ok;
}

bool CTrayIcon::SetIconAndTip(int resourceId, const std::wstring& tip) {
    // Resource 0 gives a null picture, which removes a shown icon.
    QImage icon = resourceId ? LoadIconResource(resourceId, 16) : QImage();
    return SetIcon(icon, &tip);
}
