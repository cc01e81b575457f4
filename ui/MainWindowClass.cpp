#include "ui/MainWindowClass.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include "ui/platform/Wnd.h"

CMainWindowClass::~CMainWindowClass() { Unregister(); }

bool CMainWindowClass::Register(CWnd* mainWindow, std::function<void()> onQuit) {
    window_ = mainWindow->GetSafeHwnd();
    HWND hwnd = window_;
    return server_.Start(kMainWindowClassName, [hwnd, onQuit](const std::string& command) {
        // The channel's thread never touches the window: it hands over.
        if (command == "quit") {
            if (onQuit) onQuit();
            // Exit, not a bare quit: the connection is taken down, the
            // relay stopped and the settings saved before the loop ends.
            if (IsWindow(hwnd)) PostMessage(hwnd, WM_COMMAND, kExitCommandId, 0);
            return;
        }
        if (command != "activate" || !QCoreApplication::instance()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [hwnd] {
                CWnd* w = uilayer::FromHandle(hwnd);
                if (!w) return;
                // The main window's own command clears its tray state and
                // restores it; a window without that command is just shown.
                if (w->SendMessage(WM_COMMAND, kShowWindowCommandId, 0)) return;
                w->ShowWindow(SW_SHOW);
                if (w->IsWindowVisible() && w->GetWidget()) {
                    w->GetWidget()->raise();
                    w->GetWidget()->activateWindow();
                }
            },
            Qt::QueuedConnection);
    });
}

void CMainWindowClass::Unregister() {
    server_.Stop();
    window_ = 0;
}

bool SendToMainWindowClass(const std::string& command) {
    return platform::SendInstanceCommand(kMainWindowClassName, command);
}
