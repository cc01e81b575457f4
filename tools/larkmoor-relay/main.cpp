// larkmoor-relay: runs the local relay against one node, for tests and
// benchmarks. Prints "relay listening on 127.0.0.1:PORT" once listening, runs
// until SIGINT or SIGTERM, then prints the node's totals "sent=N received=N".
// --link takes the node from a proxy link instead of the node flags; --folder
// registers the catalogue with that application folder (localhost.ini and
// the subscription list under its config folder). --login EMAIL (password on
// standard input) takes the first node of the account's service list.
// With --http-front the HTTP proxy front forwards to it as well and prints
// "http front listening on 127.0.0.1:PORT". --tun-mtu gives the MTU of the
// engine's TUN device when it is not the kernel's default: the udpgw loops
// then frame no reply longer than that engine reads.
#include <signal.h>
#include <unistd.h>
#include "platform/text/TerminalText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "RelayUsage.h"
#include "ServiceLogin.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/RelayCatalogue.h"
#include "engine/udpgw/udpgw_proto.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/HttpProxyFront.h"
#include "node/NodeInfo.h"
#include "platform/desktop/RootProgramOpening.h"
#include "relay/RelayControl.h"
#include "tools/common/ArgumentAnswers.h"
#include "tools/common/FolderFlag.h"
#include "tools/common/NodeFlags.h"

namespace {

int Usage(const std::string& why) { return UsageError("larkmoor-relay", why, kRelaySynopsis); }

constexpr const char* kValued[] = {"--link", "--folder", "--login", "--tun-mtu"};

bool TakesValue(std::string_view flag) { return IsNodeFlag(flag) || IsOneOf(flag, kValued); }

}  // namespace

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    platform::OpenRootProgram(platform::DisplayUse::kNone);
    if (AsksForHelp(argc, argv, TakesValue)) return PrintHelp(kRelaySynopsis, RelayDetails());
    std::map<std::string, std::string> flags;
    bool httpFront = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--http-front") {
            httpFront = true;
            continue;
        }
        if (!TakesValue(name)) return Usage("unknown argument " + name);
        if (i + 1 >= argc) return Usage("missing value for " + name);
        flags[name] = argv[++i];
    }
    if (flags.count("--tun-mtu")) {
        char* end = nullptr;
        long mtu = std::strtol(flags["--tun-mtu"].c_str(), &end, 10);
        if (*end != '\0' || mtu < 68 || mtu > 65535) return Usage("--tun-mtu takes an MTU of 68 to 65535");
        RelaySetUdpgwMaxPacket(udpgw_engine_max_packet(int(mtu)));
    }
    std::wstring folder = L".";
    if (flags.count("--folder")) {
        std::string why = JudgeFolderFlag("--folder", &flags["--folder"], &folder);
        if (!why.empty()) return Usage(why);
    }
    // Whatever the run keeps of the program (the HTTP front's look for a
    // desktop proxy record to restore among it) is this folder's, never the
    // one beside the tool, where the program keeps the user's settings.
    SetAppFolder(folder);
    // The node lives for the whole process, as the relay requires.
    CNodeInfo* node = nullptr;
    if (flags.count("--link")) {
        std::string refusal;
        node = CNodeMgr::GetInstance()->AddNodeFromLink(flags["--link"], &refusal);
        if (!node) return Usage(refusal.empty() ? "the link cannot be read" : refusal.c_str());
    } else if (flags.count("--login")) {
        node = LoginAndTakeFirstNode(flags["--login"]);
        if (!node) return 1;
    }
    if (!node) {
        std::string why;
        node = AddNodeFromFlags(flags, why);
        if (!node) return Usage(why.c_str());
    }

    // Signals are taken synchronously; block them before any thread starts
    // so that every relay thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    static CRelayCatalogue catalogue;
    if (flags.count("--folder")) RelaySetCatalogue(&catalogue);
    RelayInit(folder);
    RelaySetUdpgwPort(7300);
    if (!RelayStart(nullptr, nullptr, 0)) {
        platform::PrintTerminalLine(stderr, "larkmoor-relay: could not listen");
        return 1;
    }
    if (!RelaySetCurrentNode(node)) {
        RelayStop();
        platform::PrintTerminalLine(stderr, "larkmoor-relay: incomplete node settings");
        return 2;
    }
    platform::PrintTerminalLine(stdout, "relay listening on 127.0.0.1:%u", unsigned(RelayGetLocalPort()));
    if (httpFront) {
        if (start_privoxy(5, "127.0.0.1", RelayGetLocalPort(), 0, 0, "127.0.0.1", 0, "unset") != 0) {
            RelayStop();
            platform::PrintTerminalLine(stderr, "larkmoor-relay: the HTTP front could not listen");
            return 1;
        }
        platform::PrintTerminalLine(stdout, "http front listening on 127.0.0.1:%u",
                                    unsigned(GetHttpProxyFront().Port()));
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    if (httpFront) GetHttpProxyFront().Stop();
    RelayStop();
    platform::PrintTerminalLine(stdout, "sent=%.0f received=%.0f", node->sentBytes.load(),
                                node->receivedBytes.load());
    std::fflush(stdout);
    return 0;
}
