// CSkelderApp: the application object of the main program. InitInstance
// prepares the process (crash reporter, options, folders, branding, single
// instance, install records, translations, settings, relay), cleans up
// network state a previous run may have left, discovers the adapters and
// loads the skin; it then runs the login window and the main window
// modally (when SetRunWindows asks for them), and always returns FALSE (the
// process ends afterwards).
//
// It also holds the connection state of the whole program (0 disconnected,
// 1 connecting, 2 disconnecting, 3 connected) and the time of the last
// successful connect. Both are atomics that any thread reads without a
// lock; the connect time is stored before the state becomes 3, so a reader
// that sees "connected" sees that connect's time.
//
// While the program's windows run, an asked-for end (the end signals,
// `--quitall`) ends the process within five seconds even when the UI thread
// never gets to the window's Exit (platform/process/EndGuard.h).
//
// The single-instance lock is the caller's (the program passes its static
// one, tests their own). Services of other subsystems go through
// IStartupServices.
#pragma once

#include <atomic>
#include <cstdint>

#include "netcontrol/ConnectionController.h"
#include "ui/ExitBudget.h"
#include "ui/MainWindowClass.h"
#include "ui/TapCommandLineParser.h"
#include "ui/platform/WinApp.h"

class CEndGuard;
class CSingleInstanceMutex;
class IStartupServices;

class CSkelderApp : public CWinApp {
public:
    CSkelderApp();
    ~CSkelderApp() override;

    void SetSingleInstanceMutex(CSingleInstanceMutex* mutex) { mutex_ = mutex; }
    void SetServices(IStartupServices* services);
    // The arguments the parser reads (program name first); without a call,
    // the process's own.
    void SetArguments(std::vector<std::wstring> arguments);

    // InitInstance then runs the login and the main window (the program);
    // start-up tests stop after the skin.
    void SetRunWindows(bool run) { runWindows_ = run; }
    // The windows are on a virtual display nobody looks at (`make run`
    // without one): once the first is up, a line on stderr says what can
    // be done there.
    void SetVirtualDisplay(bool virtualDisplay) { virtualDisplay_ = virtualDisplay; }
    BOOL InitInstance() override;
    // Joins the background jobs, waiting at most what is left of the exit
    // budget; the exit status.
    int ExitInstance() override;
    // Jobs were still running at ExitInstance (stuck in a look-up): the
    // caller ends the process without static destructors.
    bool JobsLeftRunning() const { return jobsLeft_; }
    // Shared by every wait of the program's end (the main window's too).
    CExitBudget& ExitBudget() { return exitBudget_; }
    // The first half of start-up; false ends the program.
    bool InitApplication();
    // The last step InitInstance completed (for tests and diagnostics).
    int LastStartupStep() const { return lastStep_; }

    bool IsConnected() const { return connectionState_.load() == CConnectionController::kConnected; }
    bool IsConnecting() const { return connectionState_.load() == CConnectionController::kConnecting; }
    bool IsDisconnected() const { return connectionState_.load() == CConnectionController::kDisconnected; }
    bool IsDisconnecting() const { return connectionState_.load() == CConnectionController::kDisconnecting; }
    CConnectionController::State GetConnectionState() const { return connectionState_.load(); }
    void SetConnectionState(CConnectionController::State state);
    int64_t GetConnectTime() const { return connectTime_.load(); }

    CTapCommandLineParser& GetCommandLineParser() { return parser_; }
    int GetTapAdapterCount() const { return tapAdapterCount_.load(); }
    void SetTapAdapterCount(int count) { tapAdapterCount_.store(count); }

    bool CheckSingleInstance();
    void ActivateRunningInstance();
    // Opens the main window's instance channel for `mainWindow`; its "quit"
    // starts the end guard's clock.
    bool RegisterMainWindowClass(CWnd* mainWindow);
    void RecordInstallDir();

private:
    std::atomic<CConnectionController::State> connectionState_{CConnectionController::kDisconnected};
    CTapCommandLineParser parser_;
    std::atomic<int64_t> connectTime_{0};
    std::atomic<int> tapAdapterCount_{0};

    CSingleInstanceMutex* mutex_ = nullptr;
    IStartupServices* services_ = nullptr;
    bool haveArguments_ = false;
    std::vector<std::wstring> arguments_;
    CMainWindowClass mainWindowClass_;
    int lastStep_ = 0;
    bool runWindows_ = false;
    bool virtualDisplay_ = false;
    // An end signal came; no further window is opened.
    std::atomic<bool> endAsked_{false};
    bool jobsLeft_ = false;
    CExitBudget exitBudget_;
    // InitInstance's, while the windows run; the channel's thread reads it
    // (the channel closes before it goes).
    std::atomic<CEndGuard*> endGuard_{nullptr};
    // The main window's, from its channel's opening to the end of its loop:
    // where the end signals' reader posts the Exit.
    std::atomic<HWND> mainWindowHandle_{0};
};

// The one application object (null until constructed); windows read the
// connection state through it.
CSkelderApp* theApp();
