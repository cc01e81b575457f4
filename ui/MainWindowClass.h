// The main window's class "Orvex_WND_Class_150213": how another start of
// the program finds the running one. While the main window lives it keeps
// an instance channel of that name open (platform/process/InstanceChannel.h: a
// Unix socket checked with SO_PEERCRED). "activate" gives the window its
// show command (out of the tray, restored, in front); a window without that
// command gets ShowWindow SW_SHOW, which it may still refuse; "quit" sends the window its
// Exit command (disconnect, relay stop, settings saved, then WM_QUIT), so
// that process exits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/process/InstanceChannel.h"
#include "ui/platform/WinTypes.h"

class CWnd;

inline constexpr char kMainWindowClassName[] = "Orvex_WND_Class_150213";
// The main window's Exit command.
inline constexpr UINT kExitCommandId = 3024;
// The main window's command that brings it back from the tray.
inline constexpr UINT kShowWindowCommandId = 3026;

class CMainWindowClass {
public:
    CMainWindowClass() = default;
    ~CMainWindowClass();  // closes the channel
    CMainWindowClass(const CMainWindowClass&) = delete;
    CMainWindowClass& operator=(const CMainWindowClass&) = delete;

    // Opens the channel for the window (UI thread). False when it cannot.
    // `onQuit`, when given, runs on the channel's thread as "quit" comes,
    // before the Exit is posted (the UI thread may be held).
    bool Register(CWnd* mainWindow, std::function<void()> onQuit = {});
    void Unregister();

private:
    platform::InstanceChannelServer server_;
    HWND window_ = 0;
};

// Sends a command to the running instance's main window; false when no
// instance listens.
bool SendToMainWindowClass(const std::string& command);
