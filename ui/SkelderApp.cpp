#include "ui/SkelderApp.h"

#include "platform/process/EndGuard.h"
#include "ui/AgentDialogOrvex.h"
#include "ui/DialogLogin.h"
#include "ui/DialogOpener.h"
#include "ui/ShutdownNotices.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include <unistd.h>

#include <QCoreApplication>

#include "foundation/CrashReporter.h"
#include "foundation/InstallProfile.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SingleInstanceMutex.h"
#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/GiveBackRecord.h"
#include "platform/desktop/DesktopUser.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/files/ProcessPaths.h"
#include "platform/files/RunFolder.h"
#include "platform/process/InstanceChannel.h"
#include "platform/process/RunFiles.h"
#include "platform/text/TerminalText.h"
#include "relay/RelayControl.h"
#include "ui/Language.h"
#include "ui/StartupServices.h"
#include "ui/platform/DisplaySizeFilter.h"
#include "ui/platform/JobRunner.h"
#include "ui/skin/SkinResources.h"

namespace {
CSkelderApp* g_app = nullptr;

// What goes before a command that reaches the program, as the person who
// started it types it: a user through sudo, root as it is (root's machine
// may have no sudo at all).
const char* AsRoot() { return platform::StarterIn(environ).byAnotherUser ? "sudo " : ""; }
}  // namespace

CSkelderApp* theApp() { return g_app; }

CSkelderApp::CSkelderApp() { g_app = this; }

CSkelderApp::~CSkelderApp() {
    if (g_app == this) g_app = nullptr;
}

void CSkelderApp::SetServices(IStartupServices* services) {
    services_ = services;
    parser_.SetServices(services);
}

void CSkelderApp::SetArguments(std::vector<std::wstring> arguments) {
    arguments_ = std::move(arguments);
    haveArguments_ = true;
}

void CSkelderApp::SetConnectionState(CConnectionController::State state) {
    if (state == CConnectionController::kConnected) connectTime_.store(int64_t(std::time(nullptr)));
    connectionState_.store(state);
}

bool CSkelderApp::CheckSingleInstance() {
    if (!mutex_) return true;
    if (mutex_->IsAlreadyRunning()) {
        ActivateRunningInstance();
        return false;
    }
    std::string failure = mutex_->GetFailure();
    if (!failure.empty()) {
        // Not known to run, nor safe to start: say so instead of ending in
        // silence. Translations are not set up yet: this text stays English.
        ShowMessageBox(("Larkmoor cannot start: " + failure + ".").c_str(),
                       platform::MB_OK | platform::MB_ICONERROR);
        exitCode_ = 1;
        return false;
    }
    // The lock is ours: a window socket still there was left by a run that
    // was killed.
    platform::RemoveStaleInstanceChannel(kMainWindowClassName);
    return true;
}

void CSkelderApp::ActivateRunningInstance() {
    // Said on standard error too: a start without a display shows nothing.
    if (SendToMainWindowClass("activate"))
        std::fputs("larkmoor: Larkmoor already runs; its window was brought up\n", stderr);
    else
        std::fputs(
            "larkmoor: Larkmoor already runs, but not at its main window (it is at its log-in window, or "
            "ending): no window was brought up\n",
            stderr);
}

bool CSkelderApp::RegisterMainWindowClass(CWnd* mainWindow) {
    mainWindowHandle_.store(mainWindow->GetSafeHwnd());
    bool listening = mainWindowClass_.Register(mainWindow, [this] {
        if (CEndGuard* guard = endGuard_.load()) guard->Request();
    });
    // From here on --quitall reaches the program, and not before.
    if (listening && virtualDisplay_)
        platform::PrintTerminalLine(
            stderr,
            "larkmoor: The main window is up on the virtual display: `%s%s --quitall` "
            "ends it as Exit does.",
            AsRoot(), platform::GetExecutablePath().c_str());
    return listening;
}

void CSkelderApp::RecordInstallDir() {
    WriteInstallDirValue(L"Larkmoor", GetAppFolder().c_str());
    WriteWorkDirectoryProfile(L"Larkmoor", GetAppFolder().c_str());
}

bool CSkelderApp::InitApplication() {
    IStartupServices& services = services_ ? *services_ : DefaultStartupServices();
    if (!CSettings::InitPaths()) {  // its line is said
        exitCode_ = 1;
        return false;
    }
    lastStep_ = 2;
    int accepted = haveArguments_ ? parser_.Parse(arguments_) : parser_.Parse();
    if (accepted && !parser_.ShouldContinue()) {
        exitCode_ = parser_.ExitStatus();
        return false;
    }
    // A second start needs no display to be told that one runs.
    if (mutex_ && mutex_->IsAlreadyRunning()) {
        ActivateRunningInstance();
        return false;
    }
    // The options above act without a window; from here on one is shown.
    if (runWindows_ && !InitApplicationObject()) {
        exitCode_ = 1;
        return false;
    }
    if (runWindows_) uilayer::InstallDisplaySizeFilter();
    CreateDataFolders();
    services.LoadAgentConfig(GetAppFolder());
    // Control containers, OLE and the rich edit need no set-up on Qt.
    if (!CheckSingleInstance()) return false;
    lastStep_ = 7;
    SetRegistryKey(L"Larkmoor");
    RecordInstallDir();
    AddFirewallException(GetAppPath().c_str(), L"Larkmoor");
    // Sockets need no library start-up here, so the socket failure of the
    // old start-up cannot happen.
    InitLanguage(GetAppFolder(), kTranslationDomain);
    CSettings::GetInstance().Load();
    services.RegisterRelayCatalogue();
    RelayInit(GetAppFolder());
    RelaySetUdpgwPort(7300);
    lastStep_ = 16;
    return true;
}

int CSkelderApp::ExitInstance() {
    // Exit, --quitall, Logout's cancelled login and the end signals all come
    // here: no job thread may outlive the job list (that ends in abort()).
    jobsLeft_ = !uilayer::JoinAllJobsWithin(exitBudget_.Draw());
    return CWinApp::ExitInstance();
}

BOOL CSkelderApp::InitInstance() {
    IStartupServices& services = services_ ? *services_ : DefaultStartupServices();
    InstallCrashHandler();
    lastStep_ = 1;
    if (!InitApplication()) return FALSE;
    // Up to here an end signal ended the start at once (main's reader):
    // nothing of the machine had changed. The repair changes it, so from
    // here on the guard takes the end. What a normal end leaves of the
    // program is what a guarded one leaves: the window's channel and the
    // authority copy go, settings stay as saved.
    std::optional<CEndGuard> guard;
    std::optional<CShutdownNotices> notices;
    // The channel that reads it closes before the guard goes, whatever way
    // out this takes.
    struct Forget {
        std::atomic<CEndGuard*>& guard;
        ~Forget() { guard.store(nullptr); }
    } forget{endGuard_};
    CAgentDialogOrvex* mainWindowPtr = nullptr;
    if (runWindows_) {
        guard.emplace(CEndGuard::Ending{&CConnectionController::GiveBackAtEnd, &CGiveBackRecord::LeftAtEnd,
                                        &CGiveBackRecord::UnfinishedAtEnd, &platform::RemoveOwnRunFiles, 0});
        endGuard_.store(&*guard);
        // The signals' reader posts; the logind notices' disconnect runs
        // here. A signal before the main window ends the start before its
        // next window, or the login's loop.
        notices.emplace(
            [this, &guard] {
                guard->Request();
                endAsked_.store(true);
                if (HWND hwnd = mainWindowHandle_.load())
                    ::PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(int(kExitCommandId), 0), 0);
                else
                    PostQuitMessage(0);
            },
            [&mainWindowPtr] {
                if (mainWindowPtr) mainWindowPtr->DisconnectNow();
            });
    }
    services.RepairNetwork(CSettings::GetInstance().network.tap_connection_name);
    tapAdapterCount_.store(services.DetectNetworkConfiguration());
    std::wstring skins = GetAppFolder() + L"/skins";
    SkinSetRoot(skins.c_str());
    SkinLoad(L"default");
    lastStep_ = 8;
    if (!runWindows_ || endAsked_.load()) return FALSE;
    if (virtualDisplay_) {
        // Said from inside the login's loop: the window is up by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [config = WideToUtf8String(GetAppFolder() + L"/config/config.ini"),
             program = platform::GetExecutablePath(), asRoot = AsRoot()] {
                platform::PrintTerminalLine(
                    stderr,
                    "larkmoor: The window is up on a virtual display, where nothing of it can be seen or "
                    "done: it logs in and connects by itself only with a remembered account "
                    "(rememberuser=1 with username and password, autologin=1, "
                    "AutomaticallyEstablishConnection=1 and bIsFirstRunApp=0 in [basic] of %s). Without "
                    "an account, see \"Try it without an account\" in README.md. Ctrl-C or "
                    "`%skill $(pidof %s)` ends it.",
                    config.c_str(), asRoot, program.c_str());
            },
            Qt::QueuedConnection);
    }
    CDialogLogin login(nullptr);
    if (login.DoModal() != IDOK || endAsked_.load()) return FALSE;
    lastStep_ = 9;
    std::unique_ptr<IDialogOpener> opener = MakeDialogOpener();
    CAgentDialogOrvex mainWindow(nullptr, opener.get());
    mainWindowPtr = &mainWindow;
    lastStep_ = 10;
    mainWindow.DoModal();
    mainWindowPtr = nullptr;
    mainWindowHandle_.store(0);
    mainWindowClass_.Unregister();
    m_pMainWnd = nullptr;
    return FALSE;
}
