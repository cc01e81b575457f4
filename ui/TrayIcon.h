// CTrayIcon: the main window's icon in the notification area, with its
// tooltip (at most 127 characters) and callback message.
//
// The icon is added on the first picture and modified afterwards; when the
// area refuses (no notification area), the icon counts as absent, so the
// next picture tries to add it again. Destruction removes a shown icon.
// Only the UI thread calls it: refreshes from a worker are posted to the
// window first.
#pragma once

#include <QImage>
#include <string>

#include "ui/platform/TrayArea.h"

class CTrayIcon {
public:
    static constexpr size_t kMaxTip = 127;

    explicit CTrayIcon(UINT id);
    ~CTrayIcon();
    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    void SetNotificationWnd(HWND window, UINT message);
    // A null icon removes a shown icon (nothing to do otherwise); a null
    // tooltip keeps the current one. The area's answer, or true when there
    // was nothing to do.
    bool SetIcon(const QImage& icon, const std::wstring* tip);
    // The icon resource `resourceId` (0: none) with the tooltip.
    bool SetIconAndTip(int resourceId, const std::wstring& tip);

    bool IsShown() const { return shown_; }
    const std::wstring& GetTip() const { return record_.tip; }
    UINT GetId() const { return record_.id; }

private:
    TrayIconRecord record_;
    bool shown_ = false;
};
