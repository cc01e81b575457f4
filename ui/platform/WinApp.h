// CWinApp: the application object of the layer. It makes the one
// QApplication (on the calling thread, which becomes the UI thread), gives
// it the program's icon and installs the Qt message-box sink; Run calls InitInstance, whose result
// the program ignores except for its exit code (the class library runs no
// loop of its own: every loop is a dialog's).
#pragma once

#include <QApplication>
#include <memory>
#include <string>

#include "ui/platform/Wnd.h"

class CQtMessageBoxSink;

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Makes the QApplication from the process's arguments. False when no
    // display can be opened.
    bool InitApplicationObject(int& argc, char** argv);
    // The arguments (alive for the whole run) that a later
    // InitApplicationObject() makes the QApplication from; options that act
    // without a window run before it, so they need no display.
    void SetProcessArguments(int& argc, char** argv) {
        argc_ = &argc;
        argv_ = argv;
    }
    // False, with a line on stderr, when there is no display to open
    // (Qt would end the process instead).
    bool InitApplicationObject();
    // A display Qt can open: DISPLAY or WAYLAND_DISPLAY, or a platform
    // other than xcb asked for in QT_QPA_PLATFORM.
    static bool HaveDisplay();
    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return exitCode_; }

    void SetRegistryKey(const std::wstring& key) { registryKey_ = key; }
    const std::wstring& GetRegistryKey() const { return registryKey_; }

    CWnd* m_pMainWnd = nullptr;

protected:
    int exitCode_ = 0;

private:
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<CQtMessageBoxSink> sink_;
    std::wstring registryKey_;
    int* argc_ = nullptr;
    char** argv_ = nullptr;
};
