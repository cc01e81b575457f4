// CWinApp: the application object of the layer. It makes the one
// QApplication (on the calling thread, which becomes the UI thread) and
// installs the Qt message-box sink; Run calls InitInstance, whose result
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
};
