// 10,000 rule routes laid and removed by the route manager, beside the
// system's ip tool doing the same from a batch file. Everything runs in a
// network namespace of the benchmark's own, entered before main.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "netcontrol/RouterMgr.h"
#include "netcontrol/TunDriver.h"
#include "platform/netlink/Netlink.h"
#include "platform/process/ChildProcess.h"

namespace {

// Routes per pass. i runs from 0 to 9999, so networks go up to 10.39.15.0.
constexpr int kRoutes = 10000;

// Runs /bin/ip with "ip" prepended as argv[0]; true only on exit status 0, and the output is
// collected and discarded.
bool Ip(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "ip");
    std::string out;
    return platform::RunProcess("/bin/ip", argv, platform::SpawnOptions{}, &out, 60000) == 0;
}

// Looks the interface up by name over netlink and returns its index, or 0 if it is not found.
int LinkIndex(const char* name) {
    platform::Netlink nl;
    platform::LinkInfo link;
    return nl.FindLinkByName(name, &link) == 0 ? link.index : 0;
}

// Before main: the whole process moves to a fresh namespace with a veth
// and our TUN, so nothing here touches the host's routes.
const bool g_ready = [] {
    // Without the needed privilege unshare fails and g_ready stays false, so both benchmarks skip.
    // The && chain stops at the first failed step. The TUN must come up as orvex1, since the later
    // ip calls and routes name it.
    if (unshare(CLONE_NEWNET) != 0) return false;
    return Ip({"link", "add", "lkv0", "type", "veth", "peer", "name", "lkv1"}) &&
           Ip({"addr", "add", "192.168.50.2/24", "dev", "lkv0"}) && Ip({"link", "set", "lkv1", "up"}) &&
           Ip({"link", "set", "lkv0", "up"}) && InstallOurTun() == "orvex1" &&
           Ip({"addr", "add", "10.198.75.60/24", "dev", "orvex1"}) && Ip({"link", "set", "orvex1", "up"});
}();

// Spreads indexes over /24 networks: i = 300 gives 10.1.44.0.
std::string Network(int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0"; }

// Each iteration re-inits the manager with gateways on the veth and TUN subnets set up before
// main. It adds all rules at metric 1 and then deletes them, so every pass starts without these
// routes.
void BM_AddRuleRoutesAndDeleteAll(benchmark::State& state) {
    if (!g_ready) {
        state.SkipWithError("no network namespace (run as root)");
        return;
    }
    // Rule map built once, outside the timing, keyed by index.
    CProxyModeRuleMap rules;
    for (int i = 0; i < kRoutes; ++i) {
        auto r = std::make_unique<CProxyModeRule>();
        r->address = (uint32_t)i;
        r->addressText = Network(i);
        r->maskText = "255.255.255.0";
        rules[(uint32_t)i] = std::move(r);
    }
    COrvexRouteMgr mgr;
    int veth = LinkIndex("lkv0"), tun = LinkIndex("orvex1");
    for (auto _ : state) {
        mgr.Init("192.168.50.1", (uint32_t)veth, 0, "10.198.75.61", (uint32_t)tun, 0);
        int added = mgr.AddRuleRoutes(rules, 1);
        mgr.DeleteIpv4Routes();
        if (added != kRoutes) {
            state.SkipWithError("not every route was added");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_AddRuleRoutesAndDeleteAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IpBatchSameRoutes(benchmark::State& state) {
    if (!g_ready) {
        state.SkipWithError("no network namespace (run as root)");
        return;
    }
    // The batch file is written once, outside the loop: all adds, then all deletes of the same
    // networks, so each pass leaves the table as it found it.
    char path[] = "/tmp/lk-routes-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no batch file");
        return;
    }
    close(fd);
    {
        std::ofstream out(path);
        for (int i = 0; i < kRoutes; ++i)
            out << "route add " << Network(i) << "/24 via 10.198.75.61 dev orvex1 metric 1 proto 157\n";
        for (int i = 0; i < kRoutes; ++i)
            out << "route del " << Network(i) << "/24 via 10.198.75.61 dev orvex1 metric 1 proto 157\n";
    }
    for (auto _ : state) {
        if (!Ip({"-batch", path})) {
            state.SkipWithError("ip -batch failed");
            break;
        }
    }
    unlink(path);
    state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_IpBatchSameRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
