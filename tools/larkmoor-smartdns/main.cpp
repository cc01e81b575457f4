// larkmoor-smartdns: runs smart DNS (the local unbound resolver) as the
// program does at connect, for tests. Templates come from
// <folder>/unbound (folder: --folder, else this program's folder), generated
// files go to --conf-dir (else the controller's default). Prints
// "smart dns running" once the resolver runs, or "smart dns failed: WHY" and
// exits 1; on SIGINT or SIGTERM it stops the resolver and exits 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "SmartDnsUsage.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/UnboundController.h"
#include "platform/desktop/RootProgramOpening.h"
#include "platform/files/ProcessPaths.h"
#include "platform/text/TerminalText.h"
#include "tools/common/ArgumentAnswers.h"
#include "tools/common/FolderFlag.h"

namespace {

constexpr const char* kValued[] = {"--folder", "--conf-dir"};

bool TakesValue(std::string_view flag) { return IsOneOf(flag, kValued); }

}  // namespace

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    platform::OpenRootProgram(platform::DisplayUse::kNone);
    if (AsksForHelp(argc, argv, TakesValue)) return PrintHelp(kSmartDnsSynopsis, kSmartDnsDetails);
    std::string folder = platform::GetExecutableFolder(), confDir;
    bool folderGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (TakesValue(name) && i + 1 < argc) {
            folderGiven = folderGiven || name == "--folder";
            (name == "--folder" ? folder : confDir) = argv[++i];
        } else {
            return UsageError("larkmoor-smartdns",
                              TakesValue(name) ? "missing value for " + name : "unknown argument " + name,
                              kSmartDnsSynopsis);
        }
    }
    // Judged as the other tools judge theirs, before anything starts: the
    // templates' folder with the program owner's exception (they are the
    // program's), the folder root writes and its resolver reads as root's
    // own all the way.
    std::wstring wideFolder;
    if (folderGiven) {
        std::string why =
            JudgeFolderFlag("--folder", &folder, &wideFolder, kFollowOwnLinks | kProgramOwnerToo);
        if (!why.empty()) return UsageError("larkmoor-smartdns", why, kSmartDnsSynopsis);
    } else if (!PathToWide(folder, "folder", &wideFolder)) {
        return 1;
    }
    if (!confDir.empty()) {
        std::string why =
            JudgeFolderFlag("--conf-dir", &confDir, nullptr, kFollowOwnLinks, FolderFlagUse::kMadeIfMissing);
        if (!why.empty()) return UsageError("larkmoor-smartdns", why, kSmartDnsSynopsis);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    CUnboundController* dns = CUnboundController::GetInstance();
    if (!confDir.empty()) dns->SetConfigDirectory(confDir);
    dns->SetDirectory(wideFolder);
    if (!dns->Start()) {
        platform::PrintTerminalLine(stdout, "smart dns failed: %s", dns->Failure().c_str());
        return 1;
    }
    platform::PrintTerminalLine(stdout, "smart dns running");
    std::fflush(stdout);
    // Wake once a second to notice a resolver that ended by itself.
    timespec second{1, 0};
    for (;;) {
        int sig = sigtimedwait(&stop, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (!dns->IsRunning()) {
            platform::PrintTerminalLine(stdout, "smart dns stopped");
            return 1;
        }
    }
    dns->Stop();
    return 0;
}
