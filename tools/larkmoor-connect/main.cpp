// larkmoor-connect: connects this machine through one node as the main
// window would, without a window, and disconnects on SIGHUP, SIGINT or
// SIGTERM, or, in a TUN mode, as the window does once our TUN or the local
// link is down or gone (netcontrol/LinkCheck.h; status kConnectionLost).
//
// Once its arguments are read (which touches nothing outside the process),
// it takes the program's single-instance lock before anything else and
// refuses to run while another instance holds it: its start-up repair
// would strip that instance's live connection. It then runs the program's
// own start-up repair (StartupRepair.h) and adapter discovery, starts the
// relay and the HTTP front, installs our TUN when none is known (unless
// --no-install), then connects in the chosen mode.
// Every status text is printed as "status: TEXT", every message box as
// "box: TEXT". Exit status 0 only after a successful connect and a
// disconnect that gave everything back, or after a driver action that
// succeeded; kConnectionLost after a loss of the links given back whole.
//
// It ends as the window does (platform/process/EndSignals.h, platform/process/EndGuard.h):
// the end signals are read by a thread of their own from the first line of
// main. Before the start-up repair a signal ends the run at once (nothing
// of the machine changed yet); from there on it cancels a connect at its
// next step (the connect gives back what it laid) or starts the
// disconnect, and the end guard ends the process by its deadline whatever
// the main thread waits on (a node test that waits out its time, a helper
// that does not answer): gone within five seconds of the signal, with a
// line naming what was left, which the next start's repair gives back.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ConnectUsage.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/RelayCatalogue.h"
#include "foundation/Settings.h"
#include "foundation/SingleInstanceMutex.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdapterDiscovery.h"
#include "netcontrol/ConnectionController.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/GiveBackRecord.h"
#include "netcontrol/HttpProxyFront.h"
#include "netcontrol/LinkCheck.h"
#include "netcontrol/ProxyModeMgr.h"
#include "netcontrol/StartupRepair.h"
#include "netcontrol/UnboundController.h"
#include "node/NodeInfo.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/desktop/RootEnvironment.h"
#include "platform/desktop/RootProgramOpening.h"
#include "platform/files/ProcessPaths.h"
#include "platform/process/EndGuard.h"
#include "platform/process/EndSignals.h"
#include "platform/process/RunFiles.h"
#include "platform/text/MessageLines.h"
#include "platform/text/TerminalText.h"
#include "relay/RelayControl.h"
#include "tools/common/ArgumentAnswers.h"
#include "tools/common/FolderFlag.h"
#include "tools/common/NodeFlags.h"

namespace {

// The program's own lines, on standard output here: they are the tool's
// output.
class PrintingView : public IConnectionView {
public:
    void SetStatusText(const std::wstring& text) override {
        platform::PrintMessageLine(stdout, platform::MessageLine::kStatus, text);
    }
};

class PrintingBoxSink : public platform::IMessageBoxSink {
public:
    int Show(const std::wstring& text, const std::wstring&, uint32_t type) override {
        platform::PrintMessageLine(stdout, platform::MessageLine::kBox, text);
        return platform::DefaultMessageBoxAnswer(type);
    }
};

int Usage(const std::string& why) { return UsageError("larkmoor-connect", why, kConnectSynopsis); }

constexpr const char* kValued[] = {"--link", "--folder", "--mode", "--dns", "--own-dns", "--conf-dir"};
constexpr const char* kSwitches[] = {"--no-udp", "--install-driver", "--remove-driver", "--no-install"};

bool TakesValue(std::string_view flag) { return IsNodeFlag(flag) || IsOneOf(flag, kValued); }

// An end signal before the start-up repair: nothing of the machine has
// changed, and no connect was made.
void EndAtOnce() { _exit(1); }

// The end a signal asked for, or the connection's links lost, told to the
// main thread.
class EndAsked {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            asked_ = true;
        }
        wake_.notify_all();
    }
    void SetLost(LinkLoss loss) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            lost_ = loss;
        }
        wake_.notify_all();
    }
    bool IsSet() {
        std::lock_guard<std::mutex> hold(lock_);
        return asked_;
    }
    // Until an end is asked or the links are lost: the loss, or kNone when
    // the end was asked first.
    LinkLoss Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return asked_ || lost_ != LinkLoss::kNone; });
        return asked_ ? LinkLoss::kNone : lost_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool asked_ = false;
    LinkLoss lost_ = LinkLoss::kNone;
};

// While a TUN mode is connected its links are watched: a loss wakes the
// main thread. Null in the web-browser modes, or when no watch could start
// (said).
std::unique_ptr<CLinkCheck> WatchLinks(const CConnectionController& controller,
                                       const NetworkSettings& network, EndAsked* wake) {
    CProxyModeItem* mode = CProxyModeMgr::GetInstance()->GetCurrentMode();
    if (mode == nullptr || mode->IsHttpMode()) return nullptr;
    auto check = std::make_unique<CLinkCheck>(CLinkCheck::TunOf(controller.LaidTun(), network),
                                              CLinkCheck::LocalOf(network));
    std::string why;
    if (check->Watch([wake](LinkLoss loss) { wake->SetLost(loss); }, &why)) return check;
    platform::PrintTerminalLine(stderr, "larkmoor-connect: the links are not checked: %s", why.c_str());
    return nullptr;
}

// A connect that a signal cancelled took back what it laid: said in one
// line, with what stays when a step could not take it back.
void SayCancelled() {
    int signal = platform::FirstEndSignal();
    const char* name = signal != 0 ? sigabbrev_np(signal) : nullptr;
    std::string by = name != nullptr ? std::string("SIG") + name : std::string("a signal");
    std::string stays = CGiveBackRecord::LeftAtEnd();
    std::string line = "Connect cancelled by " + by;
    line += stays.empty() ? ": what it laid was taken back." : ": not taken back: " + stays + ".";
    // The run's last line: the end guard says nothing after it.
    CEndGuard::SayLast(
        [&] { platform::PrintMessageLine(stdout, platform::MessageLine::kStatus, Utf8ToWideString(line)); });
}

// The signals' taker goes before what it reaches.
struct ReleaseEndSignals {
    ~ReleaseEndSignals() { platform::ReleaseEndSignals(); }
};

}  // namespace

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    // The end signals are read from here on, by a thread of their own: no
    // other thread runs yet, so every later one leaves them to it.
    platform::OpenRootProgram(platform::DisplayUse::kNone, &EndAtOnce);
    if (AsksForHelp(argc, argv, TakesValue)) return PrintHelp(kConnectSynopsis, ConnectDetails());
    std::map<std::string, std::string> flags;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (IsOneOf(name, kSwitches)) {
            flags[name] = "1";
            continue;
        }
        if (!TakesValue(name)) return Usage("unknown argument " + name);
        if (i + 1 >= argc) return Usage("missing value for " + name);
        flags[name] = argv[++i];
    }
    bool driverOnly = flags.count("--install-driver") || flags.count("--remove-driver");
    std::string folder = flags.count("--folder") ? flags["--folder"] : platform::GetExecutableFolder();
    std::wstring wideFolder;
    if (flags.count("--folder")) {
        std::string why = JudgeFolderFlag("--folder", &folder, &wideFolder);
        if (!why.empty()) return Usage(why);
    } else if (!PathToWide(folder, "folder", &wideFolder)) {
        return 1;
    }
    if (flags.count("--conf-dir")) {
        std::string why = JudgeFolderFlag("--conf-dir", &flags["--conf-dir"], nullptr, kFollowOwnLinks,
                                          FolderFlagUse::kMadeIfMissing);
        if (!why.empty()) return Usage(why);
    }

    // The node lives for the whole process, as the relay requires.
    CNodeInfo* node = nullptr;
    if (!driverOnly) {
        if (flags.count("--link")) {
            std::string refusal;
            node = CNodeMgr::GetInstance()->AddNodeFromLink(flags["--link"], &refusal);
            if (!node) return Usage(refusal.empty() ? "the link cannot be read" : refusal.c_str());
        } else {
            std::string why;
            node = AddNodeFromFlags(flags, why);
            if (!node) return Usage(why.c_str());
        }
        CNodeMgr::GetInstance()->SetCurrentNode(node);
    }

    // The program's own lock, held to the end: neither it nor another tool
    // run may start meanwhile.
    CSingleInstanceMutex instance(kSingleInstanceMutexName);
    if (instance.IsAlreadyRunning()) {
        platform::PrintTerminalLine(
            stderr,
            "larkmoor-connect: another instance of Larkmoor is running (it holds the single-instance "
            "lock); quit it first: its routes and resolver file stay as they are");
        return 1;
    }
    if (!instance.GetFailure().empty()) {
        platform::PrintTerminalLine(stderr, "larkmoor-connect: cannot tell whether Larkmoor is running: %s",
                                    instance.GetFailure().c_str());
        return 1;
    }

    SetAppFolder(wideFolder);
    mkdir((folder + "/config").c_str(), 0755);
    CSettings& settings = CSettings::GetInstance();
    settings.Load();

    // The end guard, with a failed run's status until a connect succeeded.
    // Built before the controller, so it goes after it: the controller's
    // end waits for a give-back the guard started, and the guard stands
    // down only once nothing that could hang is left.
    CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CGiveBackRecord::LeftAtEnd,
                     &CGiveBackRecord::UnfinishedAtEnd, &platform::RemoveOwnRunFiles, 1,
                     "its main thread, which did not answer"});
    PrintingView view;
    PrintingBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    CConnectionController controller(&view);

    // The repair changes the machine: from here on a signal cancels what
    // runs and the guard holds the end to its deadline.
    EndAsked asked;
    platform::TakeEndSignals([&] {
        guard.Request();
        controller.Cancel();
        asked.Set();
    });
    ReleaseEndSignals release;

    // The repair gives back what a killed run left of smart DNS there too.
    CUnboundController* unbound = CUnboundController::GetInstance();
    if (flags.count("--conf-dir")) unbound->SetConfigDirectory(flags["--conf-dir"]);
    RepairNetworkAtStartup(settings.network.tap_connection_name);
    controller.SetTapAdapterCount(DetectNetworkConfiguration());

    if (flags.count("--remove-driver")) controller.UninstallOldDrivers();
    if (flags.count("--install-driver")) return controller.InstallDriver() ? 0 : 1;
    if (driverOnly) return 0;

    // UDP is this run's choice; the settings file is saved during a connect.
    settings.network.bDontProxyUDP = flags.count("--no-udp") ? 1 : 0;
    CDNSManager* dns = CDNSManager::GetInstance();
    dns->SetDataPath(wideFolder.c_str());
    dns->Load();
    if (flags.count("--dns")) {
        long id = 0;
        if (!ParseNumber(flags["--dns"], 0, 1000, id) || !CDNSManager::IsValidPresetId(int(id)))
            return Usage("--dns must name a preset");
        std::string own = flags["--own-dns"];
        size_t comma = own.find(',');
        dns->SetCurrentDNS(
            int(id), Utf8ToWideString(own.substr(0, comma)),
            comma == std::string::npos ? std::wstring() : Utf8ToWideString(own.substr(comma + 1)));
    }
    unbound->SetDirectory(wideFolder);
    CProxyModeMgr* modes = CProxyModeMgr::GetInstance();
    modes->LoadRuleFiles(wideFolder.c_str(), 0);
    if (flags.count("--mode")) {
        long index = 0;
        if (!ParseNumber(flags["--mode"], 0, long(modes->GetModeList().size()) - 1, index))
            return Usage("--mode must name a listed mode");
        modes->SetCurrentMode(int(index));
    }

    static CRelayCatalogue catalogue;
    RelaySetCatalogue(&catalogue);
    RelayInit(wideFolder);
    RelaySetUdpgwPort(CConnectionController::kUdpgwPort);

    int status = 1;
    if (!asked.IsSet() && controller.StartLocalServices(!flags.count("--no-install"))) {
        controller.Wait();
        // The window's own refusals (no adapter, no node) are not asked here:
        // the sequence itself reports what stops it. A signal cancels it at
        // its next step, and it takes back what it laid.
        if (!asked.IsSet()) {
            controller.SetConnectionState(CConnectionController::kConnecting);
            controller.OnWorkerRun(CConnectionController::kActionConnect);
        }
        if (!controller.IsConnected() && asked.IsSet()) SayCancelled();
        if (controller.IsConnected()) {
            guard.SetStatus(0);
            std::unique_ptr<CLinkCheck> check = WatchLinks(controller, settings.network, &asked);
            const LinkLoss loss = asked.Wait();
            if (check) check->StopWatching();
            if (loss != LinkLoss::kNone) view.SetStatusText(Utf8ToWideString(check->LossLine(loss)));
            controller.Disconnect();
            controller.Wait();
            // 0 (or the loss's) only when the give-back finished: nothing of
            // ours stays.
            if (!CGiveBackRecord::LeftAtEnd().empty())
                status = 1;
            else
                status = loss != LinkLoss::kNone ? kConnectionLost : 0;
        }
    }
    unbound->Stop();
    GetHttpProxyFront().Stop();
    RelayStop();
    return status;
}
