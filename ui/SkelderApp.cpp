#include "ui/SkelderApp.h"

#include "ui/AgentDialogOrvex.h"
#include "ui/DialogLogin.h"
#include "ui/DialogOpener.h"
#include "ui/EndGuard.h"
#include "ui/ShutdownNotices.h"

#include <cstdio>
#include <ctime>

#include "foundation/CrashReporter.h"
#include "foundation/InstallProfile.h"
#include "foundation/Settings.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SingleInstanceMutex.h"
#include "foundation/SystemHelpers.h"
#include "platform/AuthorityCopy.h"
#include "platform/InstanceChannel.h"
#include "platform/MessageBoxSink.h"
#include "platform/RunFolder.h"
#include "relay/RelayControl.h"
#include "ui/Language.h"
#include "ui/StartupServices.h"
#include "ui/platform/DisplaySizeFilter.h"
#include "ui/platform/JobRunner.h"
#include "ui/skin/SkinResources.h"

namespace {
CSkelderApp* g_app = nullptr;
}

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
    return mainWindowClass_.Register(mainWindow, [this] {
        if (CEndGuard* guard = endGuard_.load()) guard->Request();
    });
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
    if (accepted && !parser_.ShouldContinue()) return false;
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
    services.RepairNetwork(CSettings::GetInstance().network.tap_connection_name);
    tapAdapterCount_.store(services.DetectNetworkConfiguration());
    std::wstring skins = GetAppFolder() + L"/skins";
    SkinSetRoot(skins.c_str());
    SkinLoad(L"default");
    lastStep_ = 8;
    if (!runWindows_) return FALSE;
    // What a normal end leaves of the program is what a guarded one leaves:
    // the window's channel and the authority copy go, settings stay as saved.
    CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CConnectionController::LeftAtEnd,
                     [] {
                         platform::RemoveInstanceChannelSocket();
                         platform::RemoveAuthorityCopy();
                     },
                     0});
    endGuard_.store(&guard);
    // The channel that reads it closes before the guard goes, whatever way
    // out this takes.
    struct Forget {
        std::atomic<CEndGuard*>& guard;
        ~Forget() { guard.store(nullptr); }
    } forget{endGuard_};
    // Before the main window a signal only ends the login's loop. The
    // signals' reader posts; the logind notices' disconnect runs here.
    CAgentDialogOrvex* mainWindowPtr = nullptr;
    CShutdownNotices notices(
        [this, &guard] {
            guard.Request();
            if (HWND hwnd = mainWindowHandle_.load())
                ::PostMessage(hwnd, WM_COMMAND, MAKEWPARAM(int(kExitCommandId), 0), 0);
            else
                PostQuitMessage(0);
        },
        [&mainWindowPtr] {
            if (mainWindowPtr) mainWindowPtr->DisconnectNow();
        });
    CDialogLogin login(nullptr);
    if (login.DoModal() != IDOK) return FALSE;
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
