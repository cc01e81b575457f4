// The main window's class "Orvex_WND_Class_150213": how another start of
// the program finds the running one. While the main window lives it keeps
// an instance channel of that name open (platform/InstanceChannel.h: a
// Unix socket checked with SO_PEERCRED). "activate" shows the window
// (ShowWindow SW_SHOW, which the window may still refuse while it is meant
// to stay hidden) and brings it to the front; "quit" ends the running
// modal loops (WM_QUIT), so that process exits.
#pragma once

#include <memory>
#include <string>

#include "platform/InstanceChannel.h"
#include "ui/platform/WinTypes.h"

class CWnd;

inline constexpr char kMainWindowClassName[] = "Orvex_WND_Class_150213";

class CMainWindowClass {
public:
    CMainWindowClass() = default;
    ~CMainWindowClass();  // closes the channel
    CMainWindowClass(const CMainWindowClass&) = delete;
    CMainWindowClass& operator=(const CMainWindowClass&) = delete;

    // Opens the channel for the window (UI thread). False when it cannot.
    bool Register(CWnd* mainWindow);
    void Unregister();

private:
    platform::InstanceChannelServer server_;
    HWND window_ = 0;
};

// Sends a command to the running instance's main window; false when no
// instance listens.
bool SendToMainWindowClass(const std::string& command);
