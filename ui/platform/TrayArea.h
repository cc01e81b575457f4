// The notification area (the shell's tray): icons keyed by owner window and
// id, each with a picture and a tooltip. A right click on an icon posts
// (id, WM_RBUTTONDOWN) and a double click (id, WM_LBUTTONDBLCLK) as the
// icon's callback message to its owner window.
//
// The desktop's area is QSystemTrayIcon; without a notification area (no
// status notifier host, no XEmbed tray) Add refuses. Tests replace the area
// with their own (SetTrayArea). UI thread only.
#pragma once

#include <QImage>
#include <string>

#include "ui/platform/WinTypes.h"

struct TrayIconRecord {
    HWND owner = 0;
    UINT id = 0;
    UINT callbackMessage = 0;  // 0: no callback
    QImage icon;
    std::wstring tip;
};

class ITrayArea {
public:
    virtual ~ITrayArea() = default;
    // Whether the desktop has a notification area now.
    virtual bool IsAvailable() = 0;
    // False when refused (no area, or the icon exists already).
    virtual bool Add(const TrayIconRecord& record) = 0;
    // False when no such icon is shown.
    virtual bool Modify(const TrayIconRecord& record) = 0;
    virtual bool Delete(HWND owner, UINT id) = 0;
};

// The area in use (the desktop's unless replaced).
ITrayArea& TrayArea();
// Replaces the area (null: the desktop's again); the caller keeps it alive.
void SetTrayArea(ITrayArea* area);
