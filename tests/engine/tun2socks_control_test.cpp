// Engine control: the argument checks with their messages and usage text,
// start failures that leave the engine stopped, and start/stop on a real
// TUN device inside a network namespace of the test's own (a forked child),
// including a stop issued while a start is still under way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/tun2socks/tun2socks.h"

using enginetest::in_namespace;
using enginetest::run_ip;

namespace {

const char* kDevice = "tap0901:ORVEX 1:10.198.75.60:10.198.75.0:255.255.255.0";

struct StartOutput {
    int result;
    std::string out;
    std::string err;
};

StartOutput start_captured(const char* tundev, const char* ip, const char* mask, const char* socks,
                           const char* user, const char* password) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = tun2socks_start(tundev, ip, mask, socks, user, password, nullptr, 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, err};
}

TEST(Tun2SocksControl, RefusedArgumentsNameTheFirstProblemAndPrintUsage) {
    struct Case {
        const char *ip, *mask, *socks, *user, *password;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, "--netif-ipaddr is required\n"},
        {"10.198.75.61", nullptr, nullptr, nullptr, nullptr, "--netif-netmask is required\n"},
        {"10.198.75.61", "255.255.255.0", nullptr, nullptr, nullptr, "--socks-server-addr is required\n"},
        {"10.198.75.61", "255.255.255.0", "127.0.0.1:1080", "user", nullptr,
         "username given but password not given\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StartOutput r = start_captured(kDevice, c.ip, c.mask, c.socks, c.user, c.password);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out.rfind("Usage:\n    tun2socks\n        [--help]\n        [--version]\n", 0), 0u)
            << r.out;
        EXPECT_NE(r.out.find("\n        --socks-server-addr <addr>\n"), std::string::npos);
        EXPECT_NE(r.out.find("        [--udpgw-transparent-dns]\n"
                             "Address format is a.b.c.d:port (IPv4) or [addr]:port (IPv6).\n"),
                  std::string::npos);
        EXPECT_EQ(tun2socks_is_running(), 0);
    }
}

TEST(Tun2SocksControl, LaterStartFailuresReturnOneAndLeaveTheEngineStopped) {
    struct Case {
        const char *what, *ip, *mask, *socks;
    };
    const Case cases[] = {
        {"IPv6 stack address", "[::1]", "255.255.255.0", "127.0.0.1:1080"},
        {"IPv6 netmask", "10.198.75.61", "[::1]", "127.0.0.1:1080"},
        {"SOCKS address without port", "10.198.75.61", "255.255.255.0", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOutput r = start_captured(kDevice, c.ip, c.mask, c.socks, nullptr, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(tun2socks_is_running(), 0);
    }
    StopTun2Socks();  // stopped already: returns at once
    EXPECT_EQ(IsTun2SocksRunning(), 0);
}

#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) return std::string("failed: ") + #cond; \
    } while (0)

int start(const wchar_t* adapter) {
    // Nothing listens on the SOCKS port: no flow is opened in these cases.
    return StartTun2Socks(L"", adapter, 0, L"127.0.0.1", 1, 0, L"10.198.75.60", L"10.198.75.61",
                          L"10.198.75.0", L"255.255.255.0", L"127.0.0.1", 7300);
}

std::string start_stop_cycles() {
    CHECK(run_ip({"link", "set", "lo", "up"}));
    CHECK(run_ip({"tuntap", "add", "dev", "orvex0", "mode", "tun"}));
    CHECK(run_ip({"link", "set", "dev", "orvex0", "alias", "ORVEX 1"}));
    CHECK(run_ip({"addr", "add", "10.198.75.60/24", "dev", "orvex0"}));

    CHECK(start(L"NO SUCH ADAPTER") == 0);
    CHECK(IsTun2SocksRunning() == 0);

    CHECK(start(L"ORVEX 1") == 1);
    CHECK(start(L"ORVEX 1") == 1);  // already running: nothing changes
    StopTun2Socks();
    CHECK(IsTun2SocksRunning() == 0);

    // The same device again, then a stop that arrives during the start's
    // wait: it is carried out once the start has finished, never lost.
    int started = -1;
    std::thread starter([&] { started = start(L"ORVEX 1"); });
    for (int i = 0; i < 5000 && !IsTun2SocksRunning(); i++) usleep(1000);
    StopTun2Socks();
    starter.join();
    CHECK(started == 1);
    CHECK(IsTun2SocksRunning() == 0);
    return "";
}

TEST(Tun2SocksControl, StartStopAndStartAgainOnOneDevice) { EXPECT_EQ("", in_namespace(start_stop_cycles)); }

}  // namespace
