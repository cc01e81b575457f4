// larkmoor-engine: starts the packet engine on a TUN device with the
// system's own addresses, for tests and benchmarks. Runs until SIGINT or
// SIGTERM (or until the engine ends by itself), then stops it. SIGUSR1 prints
// the engine's counts of what it refused or dropped; they are printed at exit
// as well.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include "platform/text/TerminalText.h"

#include <string>

#include "EngineUsage.h"
#include "engine/base/EngineCounts.h"
#include "engine/tun2socks/tun2socks.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/TunnelAddresses.h"
#include "platform/desktop/RootProgramOpening.h"
#include "tools/common/ArgumentAnswers.h"

namespace {

// The system's own addressing of the adapter and of the engine's stack.
const std::string kAdapterAddress = tunnel::kAddress.Text();
const std::string kAdapterNetwork = tunnel::kNetwork.Text();
const std::string kNetmask = tunnel::kMask.Text();
const std::string kStackAddress = tunnel::kGateway.Text();

volatile sig_atomic_t g_stop = 0;

void on_end_signal(int) { g_stop = 1; }

void print_counts() {
    char line[512];
    EngineCounts_Format(line, sizeof line);
    platform::PrintTerminalLine(stdout, "engine counts: %s", line);
    fflush(stdout);
}

constexpr const char* kValued[] = {"--adapter", "--socks", "--udpgw", "--socks-user", "--socks-password"};

bool takes_value(std::string_view flag) { return IsOneOf(flag, kValued); }

const char* arg_value(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return nullptr;
}

// Splits "host:port"; returns false on a malformed value.
bool split_host_port(const char* text, std::string* host, int* port) {
    const char* colon = text ? strrchr(text, ':') : nullptr;
    if (!colon || colon == text) {
        return false;
    }
    char* end = nullptr;
    long value = strtol(colon + 1, &end, 10);
    if (*end != '\0' || value <= 0 || value > 65535) {
        return false;
    }
    host->assign(text, (size_t)(colon - text));
    *port = (int)value;
    return true;
}

int start_engine(const char* adapter, const char* socks, const char* udpgw, const char* user,
                 const char* password) {
    std::string socks_host, udpgw_host;
    int socks_port = 0, udpgw_port = 0;
    if (!split_host_port(socks, &socks_host, &socks_port) ||
        (udpgw && !split_host_port(udpgw, &udpgw_host, &udpgw_port))) {
        platform::PrintTerminalLine(stderr, "bad address: expected HOST:PORT");
        return 0;
    }
    if (!user) {
        std::wstring w_adapter = Utf8ToWideString(adapter);
        std::wstring w_socks = Utf8ToWideString(socks_host.c_str());
        std::wstring w_udpgw = Utf8ToWideString(udpgw_host.c_str());
        std::wstring w_address = tunnel::kAddress.WideText();
        std::wstring w_stack = tunnel::kGateway.WideText();
        std::wstring w_network = tunnel::kNetwork.WideText();
        std::wstring w_mask = tunnel::kMask.WideText();
        return StartTun2Socks(L"", w_adapter.c_str(), 0, w_socks.c_str(), socks_port, udpgw != nullptr,
                              w_address.c_str(), w_stack.c_str(), w_network.c_str(), w_mask.c_str(),
                              w_udpgw.c_str(), udpgw_port);
    }
    // Credentials are not part of the product's start path; the engine's own
    // control function takes them.
    std::string device =
        std::string("tap0901:") + adapter + ":" + kAdapterAddress + ":" + kAdapterNetwork + ":" + kNetmask;
    tun2socks_start(device.c_str(), kStackAddress.c_str(), kNetmask.c_str(), socks, user, password, udpgw, 0);
    return IsTun2SocksRunning();
}

}  // namespace

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    platform::OpenRootProgram(platform::DisplayUse::kNone);
    if (AsksForHelp(argc, argv, takes_value)) return PrintHelp(kEngineSynopsis, kEngineDetails);
    const char* adapter = arg_value(argc, argv, "--adapter");
    const char* socks = arg_value(argc, argv, "--socks");
    if (!adapter || !socks)
        return UsageError("larkmoor-engine", "--adapter and --socks are needed", kEngineSynopsis);
    struct sigaction sa = {};
    sa.sa_handler = on_end_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Blocked in every thread (the engine's inherit the mask), so that only
    // the wait below takes it and no engine call is interrupted by it.
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &report, nullptr);

    if (!start_engine(adapter, socks, arg_value(argc, argv, "--udpgw"), arg_value(argc, argv, "--socks-user"),
                      arg_value(argc, argv, "--socks-password"))) {
        platform::PrintTerminalLine(stdout, "engine failed");
        fflush(stdout);
        return 1;
    }
    platform::PrintTerminalLine(stdout, "engine running");
    fflush(stdout);
    // While the engine runs it takes SIGINT and SIGTERM itself and ends; the
    // flag covers a signal that arrives around its start or stop.
    while (!g_stop && IsTun2SocksRunning()) {
        struct timespec tick = {0, 50 * 1000 * 1000};
        if (sigtimedwait(&report, nullptr, &tick) == SIGUSR1) {
            print_counts();
        }
    }
    StopTun2Socks();
    print_counts();
    return 0;
}
