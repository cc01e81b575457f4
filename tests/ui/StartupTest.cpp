// Start-up: options, connection state, the steps through the skin, and the
// main window class a second start talks to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UiTestSupport.h"
#include "catalogue/SSRSubscriptions.h"
#include "foundation/Settings.h"
#include "foundation/SingleInstanceMutex.h"
#include "foundation/TextHelpers.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/files/ProcessPaths.h"
#include "platform/files/RegistryStore.h"
#include "platform/files/RunFolder.h"
#include "platform/files/XdgAutostart.h"
#include "platform/process/SingleInstance.h"
#include "relay/RelayControl.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FileText.h"
#include "ui/DialogOpener.h"
#include "ui/DialogSubscriptions.h"
#include "ui/SkelderApp.h"
#include "ui/StartupServices.h"
#include "ui/platform/JobRunner.h"
#include "ui/platform/ModalDriver.h"
#include "ui/skin/SkinResources.h"

namespace {

class RecordingServices : public IStartupServices {
public:
    std::vector<std::string> calls;
    int tapAdapters = 2;
    bool LoadAgentConfig(const std::wstring&) override {
        calls.push_back("agent");
        return false;
    }
    void RegisterRelayCatalogue() override { calls.push_back("catalogue"); }
    void InstallTapDriver(const std::wstring&) override { calls.push_back("install"); }
    void RemoveTapDriver(const std::wstring&, bool forced) override {
        calls.push_back(forced ? "remove-forced" : "remove");
    }
    void RepairNetwork(const std::wstring& tapName) override {
        calls.push_back("repair " + WideToUtf8String(tapName));
    }
    int DetectNetworkConfiguration() override {
        calls.push_back("detect");
        return tapAdapters;
    }
    std::wstring GetSoftName() override { return L"Larkmoor"; }
};

// Start-up records the program folder in the registry and the user's
// profile: both go under the test's folder, not the host's.
struct PrivateRecords {
    explicit PrivateRecords(const std::string& dir) {
        const char* data = getenv("XDG_DATA_HOME");
        oldData = data ? data : "";
        hadData = data != nullptr;
        oldRoot = platform::GetRegistryRoot();
        platform::SetRegistryRoot(dir + "/registry");
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    }
    ~PrivateRecords() {
        platform::SetRegistryRoot(oldRoot);
        if (hadData)
            setenv("XDG_DATA_HOME", oldData.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    std::string oldRoot, oldData;
    bool hadData = false;
};

// Leaves a socket at path that nobody accepts on, as a killed listener does.
bool BindAndClose(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

std::vector<std::wstring> Args(std::initializer_list<const wchar_t*> list) {
    std::vector<std::wstring> v{L"larkmoor"};
    for (const wchar_t* a : list) v.push_back(a);
    return v;
}

}  // namespace

TEST(Startup, CommandLineOptions) {
    struct Case {
        std::vector<std::wstring> args;
        int accepted;
        int cont;
        int hideicon;
        std::vector<std::string> calls;
        int status = 0;  // a --quitall that reaches no program: 1
    } cases[] = {
        {Args({L"--INSTALLDRIVER"}), 1, 0, 0, {"install"}},
        {Args({L"-installdriver"}), 0, 1, 0, {}},
        {Args({L"installdriver"}), 0, 1, 0, {}},
        {Args({L"--HideIcon"}), 1, 1, 1, {}},
        {Args({L"--hideicon", L"--quitall"}), 1, 0, 1, {}, 1},
        {Args({L"--uninstalldriver"}), 1, 0, 0, {"remove-forced"}},
        {Args({L"--x"}), 0, 1, 0, {}},
        {Args({L"--"}), 0, 1, 0, {}},
        {Args({}), 0, 1, 0, {}},
    };
    for (const Case& c : cases) {
        RecordingServices services;
        CTapCommandLineParser parser;
        parser.SetServices(&services);
        EXPECT_EQ(parser.Parse(c.args), c.accepted);
        EXPECT_EQ(parser.ShouldContinue(), c.cont);
        EXPECT_EQ(parser.GetHideIcon(), c.hideicon);
        EXPECT_EQ(services.calls, c.calls);
        EXPECT_EQ(parser.ExitStatus(), c.status);
    }
}

TEST(Startup, ConnectionStateAndConnectTime) {
    CSkelderApp app;
    EXPECT_TRUE(app.IsDisconnected());
    app.SetConnectionState(CConnectionController::kConnecting);
    EXPECT_TRUE(app.IsConnecting());
    EXPECT_EQ(app.GetConnectTime(), 0);
    app.SetConnectionState(CConnectionController::kConnected);
    EXPECT_TRUE(app.IsConnected());
    int64_t first = app.GetConnectTime();
    EXPECT_GT(first, 0);
    app.SetConnectionState(CConnectionController::kDisconnecting);
    app.SetConnectionState(CConnectionController::kDisconnected);
    EXPECT_EQ(app.GetConnectTime(), first);  // never cleared
    // A reader that sees "connected" sees that connect's time.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            if (app.IsConnected()) {
                EXPECT_NE(app.GetConnectTime(), 0);
            }
        }
    });
    for (int i = 0; i < 1000; ++i) {
        app.SetConnectionState(CConnectionController::kConnecting);
        app.SetConnectionState(CConnectionController::kConnected);
    }
    stop = true;
    reader.join();
}

TEST(Startup, StepsRunThroughTheSkinAndStopAtAnInstance) {
    std::string dir = MakeTempFolder();
    std::string run = dir + "/run";
    platform::SetSingleInstanceFolder(run);
    PrivateRecords records(dir);
    SetAppFolder(QString::fromStdString(dir).toStdWString());
    CSettings::GetInstance().network.tap_connection_name = L"ORVEX 1";
    // The skin beside the "program", a copy: root takes no link of its own
    // into a tree a user built.
    std::filesystem::copy(LARKMOOR_BINARY_DIR "/bin/skins", dir + "/skins",
                          std::filesystem::copy_options::recursive);
    SkinReset();
    {
        RecordingServices services;
        CSingleInstanceMutex mutex(kSingleInstanceMutexName);
        ASSERT_FALSE(mutex.IsAlreadyRunning());
        // A window socket that a killed run left: nobody accepts on it.
        const std::string socketPath = platform::RunFilePath(kMainWindowClassName, ".sock");
        ASSERT_TRUE(BindAndClose(socketPath));
        CSkelderApp app;
        app.SetServices(&services);
        app.SetSingleInstanceMutex(&mutex);
        app.SetArguments(Args({L"--hidewindow"}));
        EXPECT_FALSE(app.InitInstance());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)))
            << "stale socket kept";
        EXPECT_EQ(app.LastStartupStep(), 8);
        EXPECT_EQ(app.GetCommandLineParser().GetHideWindow(), 1);
        EXPECT_EQ(app.GetTapAdapterCount(), 2);
        // The catalogue is registered before the relay starts (it loads the
        // subscriptions and writes the local-host file); the network's crash
        // repair comes before discovery.
        EXPECT_EQ(services.calls,
                  (std::vector<std::string>{"agent", "catalogue", "repair ORVEX 1", "detect"}));
        EXPECT_TRUE(g_skin().dialogLoaded);
        for (const char* f : {"/log", "/config", "/temp", "/update"})
            EXPECT_TRUE(std::filesystem::is_directory(dir + f)) << f;

        // A second start while the first holds the lock stops at the check,
        // before the display and before any start-up service.
        CSingleInstanceMutex second(kSingleInstanceMutexName);
        EXPECT_TRUE(second.IsAlreadyRunning());
        RecordingServices services2;
        CSkelderApp app2;
        app2.SetServices(&services2);
        app2.SetSingleInstanceMutex(&second);
        app2.SetArguments(Args({}));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(app2.InitInstance());
        // The first is not at its main window: the second says so.
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "larkmoor: Larkmoor already runs, but not at its main window (it is at its log-in window, or "
            "ending): no window was brought up\n");
        EXPECT_EQ(app2.ExitInstance(), 0);
        EXPECT_LT(app2.LastStartupStep(), 7);
        EXPECT_EQ(services2.calls, std::vector<std::string>{});
    }
    CSettings::GetInstance().network.tap_connection_name.clear();
    platform::SetSingleInstanceFolder("");
    RemoveTree(dir);
}

// A second start while the first shows its main window brings that window
// up and says so on standard error (a start without a display shows
// nothing else), ending with status 0.
TEST(Startup, ASecondStartSaysItBroughtTheWindowUp) {
    std::string dir = MakeTempFolder();
    platform::SetSingleInstanceFolder(dir + "/run");
    PrivateRecords records(dir);
    SetAppFolder(QString::fromStdString(dir).toStdWString());
    const DialogTemplate t = {WS_CAPTION, 60, 30, L"Main", {}};
    CDialog main(&t, nullptr);
    CMainWindowClass cls;
    CSingleInstanceMutex first(kSingleInstanceMutexName);
    ASSERT_FALSE(first.IsAlreadyRunning());
    std::string said;
    int status = -1;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(cls.Register(&main));
        main.ShowWindow(SW_HIDE);
        ASSERT_FALSE(main.IsWindowVisible());
        RecordingServices services;
        CSingleInstanceMutex second(kSingleInstanceMutexName);
        CSkelderApp app;
        app.SetServices(&services);
        app.SetSingleInstanceMutex(&second);
        app.SetArguments(Args({}));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(app.InitInstance());
        said = testing::internal::GetCapturedStderr();
        status = app.ExitInstance();
        EXPECT_TRUE(SpinUntil([&] { return main.IsWindowVisible(); }));
        main.EndDialog(IDOK);
    });
    main.DoModal();
    EXPECT_EQ(said, "larkmoor: Larkmoor already runs; its window was brought up\n");
    EXPECT_EQ(status, 0);
    cls.Unregister();
    platform::SetSingleInstanceFolder("");
    RemoveTree(dir);
}

// Qt's own lines may quote the display or a page: they reach the terminal
// as ours do, escaped, one line each.
TEST(Startup, QtsOwnLinesReachTheTerminalEscaped) {
    testing::internal::CaptureStderr();
    qWarning("page %s", "\x1b]0;owned\a\nstatus: Connected!");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "page \\x1b]0;owned\\x07\\x0astatus: Connected!\n");
}

// A lock that can be neither taken nor seen held (here: a folder anyone may
// write to) stops start-up with a message and a failing status, not silently.
TEST(Startup, AnUnusableLockStopsWithAMessage) {
    std::string dir = MakeTempFolder();
    chmod(dir.c_str(), 01777);
    platform::SetSingleInstanceFolder(dir);
    SetAppFolder(QString::fromStdString(dir).toStdWString());
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    {
        RecordingServices services;
        CSingleInstanceMutex mutex(kSingleInstanceMutexName);
        EXPECT_FALSE(mutex.IsAlreadyRunning());
        CSkelderApp app;
        app.SetServices(&services);
        app.SetSingleInstanceMutex(&mutex);
        app.SetArguments(Args({}));
        EXPECT_FALSE(app.InitInstance());
        EXPECT_LT(app.LastStartupStep(), 7);
        EXPECT_EQ(app.ExitInstance(), 1);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text.rfind(L"Larkmoor cannot start: the run folder", 0), 0u);
    }
    platform::SetSingleInstanceFolder("");
    RemoveTree(dir);
}

// Start-up makes the data folder with its log, and the settings write an
// autostart entry, both under the user's home: a test run's home is its own,
// never the account's.
TEST(Startup, TestsWriteUnderAHomeOfTheirOwn) {
    const passwd* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const std::string home = std::string(account->pw_dir) + "/";
    for (const std::string& folder : {platform::GetAppDataFolder(), platform::GetAutostartFolder()}) {
        ASSERT_FALSE(folder.empty());
        EXPECT_NE(folder.rfind(home, 0), 0u) << folder;
    }
}

// The program's end joins every background job (a thread left joinable in
// the job list aborts the process at exit), and one stuck in a look-up
// does not hold the end up: it is left to the process's _exit.
TEST(Startup, ExitJoinsJobsAndDoesNotWaitOutAStuckOne) {
    CSkelderApp app;
    std::atomic<bool> ran{false};
    uilayer::RunJob([&] { ran = true; });
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(app.JobsLeftRunning());
    EXPECT_EQ(uilayer::RunningJobs(), 0);

    auto release = std::make_shared<std::atomic<bool>>(false);
    uilayer::RunJob([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(app.ExitInstance(), 0);  // returns while the job still runs
    EXPECT_TRUE(app.JobsLeftRunning());
    EXPECT_EQ(uilayer::RunningJobs(), 0);  // no longer listed
    release->store(true);
}

// A job that ran and was never joined does not make the process's end abort.
// The end is a fresh process's: a child forked from this one would inherit
// the job list of the tests before it, whose threads do not exist there
// (joining one joins whatever thread now has its place: the child's own job,
// waiting for the lock its joiner holds).
TEST(Startup, AProcessEndsCleanlyAfterAJobRan) {
    if (getenv("LARKMOOR_JOB_END_CHILD")) {
        alarm(60);  // a hung end fails the test, not ctest's time-out
        uilayer::RunJob([] {});
        while (uilayer::RunningJobs() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exit(0);
    }
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string filter = "--gtest_filter=Startup.AProcessEndsCleanlyAfterAJobRan";
    char* argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> env = {"LARKMOOR_JOB_END_CHILD=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(120)))
        << bounded::RanOut("the process that ran a job", std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(status));
}

// The program's start-up loads the stored subscriptions through the
// catalogue it registers, so one added in the subscriptions dialog (opened
// as the main window opens it) is saved beside the two already there.
TEST(Startup, SubscriptionsLoadedAtStartKeepTheirEntriesWhenOneIsAdded) {
    std::string dir = MakeTempFolder();
    platform::SetSingleInstanceFolder(dir + "/run");
    SetAppFolder(QString::fromStdString(dir).toStdWString());
    std::filesystem::copy(LARKMOOR_BINARY_DIR "/bin/skins", dir + "/skins",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(dir + "/config");
    PrivateRecords records(dir);
    {
        std::ofstream ini(dir + "/config/ssrsubscriptions.ini");
        ini << "[basic]\n";
        for (int n : {1, 2})
            ini << "groupname" << n << "=g" << n << "\nurl" << n << "=https://sub.example/" << n
                << "\nrecently_updated" << n << "=0\nfrequency" << n << "=0\n";
    }
    SkinReset();
    struct CatalogueServices : RecordingServices {
        void RegisterRelayCatalogue() override { DefaultStartupServices().RegisterRelayCatalogue(); }
    } services;
    {
        CSingleInstanceMutex mutex(kSingleInstanceMutexName);
        CSkelderApp app;
        app.SetServices(&services);
        app.SetSingleInstanceMutex(&mutex);
        app.SetArguments(Args({}));
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(app.LastStartupStep(), 8);
        ASSERT_EQ(GetSSRSubscriptions().size(), 2u);
        std::unique_ptr<IDialogOpener> opener = MakeDialogOpener();
        QTimer::singleShot(0, [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                CLayerWidgetHook* hook = w->isVisible() ? HookOf(w) : nullptr;
                auto* dialog = hook ? dynamic_cast<CDialogSSRSubscriptions*>(hook->owner) : nullptr;
                if (!dialog) continue;
                SetItemText(*dialog, 1113, L"https://sub.example/3");
                ClickItem(*dialog, 1175);
                dialog->EndDialog(IDOK);
            }
        });
        EXPECT_TRUE(opener->SSRSubscriptions(nullptr));
        RelayStop();
    }
    std::string saved = ReadFileText(dir + "/config/ssrsubscriptions.ini");
    for (const char* url : {"https://sub.example/1", "https://sub.example/2", "https://sub.example/3"})
        EXPECT_NE(saved.find(url), std::string::npos) << url << "\n" << saved;
    RelaySetCatalogue(nullptr);
    ClearSSRSubscriptions();
    platform::SetSingleInstanceFolder("");
    RemoveTree(dir);
}

TEST(Startup, MainWindowClassActivatesAndQuits) {
    std::string dir = MakeTempFolder();
    platform::SetSingleInstanceFolder(dir);
    const DialogTemplate t = {WS_CAPTION, 60, 30, L"Main", {}};
    struct Main : CDialog {
        explicit Main(const DialogTemplate* t) : CDialog(t, nullptr) {}
        bool hidden = true;  // the main window's hidden flag
        int showRequests = 0;
        int exits = 0;
        LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override {
            if (m == WM_COMMAND && LOWORD(w) == int(kExitCommandId)) {
                // The main window's Exit ends with the quit.
                ++exits;
                PostQuitMessage(0);
                return 0;
            }
            if (m == WM_WINDOWPOSCHANGING) ++showRequests;
            if (m == WM_WINDOWPOSCHANGING && hidden)
                reinterpret_cast<WINDOWPOS*>(l)->flags &= ~SWP_SHOWWINDOW;
            return CDialog::WindowProc(m, w, l);
        }
    } main(&t);
    CMainWindowClass cls;
    EXPECT_FALSE(SendToMainWindowClass("activate"));  // nobody listens yet
    int result = 0;
    std::promise<void> quitHeard;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(cls.Register(&main, [&] { quitHeard.set_value(); }));
        // The hidden flag still refuses the show.
        int before = main.showRequests;
        EXPECT_TRUE(SendToMainWindowClass("activate"));
        EXPECT_TRUE(SpinUntil([&] { return main.showRequests > before; }));
        EXPECT_FALSE(main.IsWindowVisible());
        main.hidden = false;
        EXPECT_TRUE(SendToMainWindowClass("activate"));
        EXPECT_TRUE(SpinUntil([&] { return main.IsWindowVisible(); }));
        EXPECT_TRUE(SendToMainWindowClass("quit"));
        // Heard while the UI thread is held here: the end's clock starts
        // whatever that thread does.
        EXPECT_EQ(quitHeard.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    main.hidden = true;
    result = main.DoModal();
    EXPECT_EQ(result, -1);     // ended by the quit
    EXPECT_EQ(main.exits, 1);  // through Exit, not a bare quit
    cls.Unregister();
    platform::SetSingleInstanceFolder("");
    RemoveTree(dir);
}
