// The link check of a TUN mode's connection, in a namespace with the local
// link and our TUN (held open, so it has carrier): each way our TUN or the
// local link is lost is told by its own line, a link of our TUN's name at
// another index is not ours, and a listing the kernel refused is never a
// loss. The watch tells a loss at the kernel's announcement, well before
// its period, and once only.
#include "netcontrol/LinkCheck.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/network/TunDevice.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/support/OwnNetNamespace.h"
#include "tests/support/SyscallRefusal.h"

namespace {

// Runs `check` in a namespace with lkv0 and orvex1 up, orvex1 held open
// by `tun`; the links as a connect would name them.
template <typename F>
int WithLinks(F check) {
    return RunInOwnNetNamespace([&]() -> int {
        NS_CHECK(BuildLocalLink() && BuildOurTun());
        auto tun = std::make_unique<platform::TunDevice>();
        NS_CHECK(tun->Open("orvex1") == 0);
        CLinkCheck links({LinkIndex("orvex1"), "orvex1"}, {LinkIndex("lkv0"), "lkv0"});
        return check(links, tun);
    });
}

TEST(LinkCheck, TellsEachLossOfTheTunOrTheLocalLink) {
    struct Row {
        const char* name;
        std::function<bool(std::unique_ptr<platform::TunDevice>&)> change;
        LinkLoss want;
        std::string line;
    };
    const Row rows[] = {
        {"both up", [](auto&) { return true; }, LinkLoss::kNone, ""},
        {"the TUN set down", [](auto&) { return Ip("link set orvex1 down"); }, LinkLoss::kTunDown,
         "Connection lost: the TUN orvex1 is down."},
        // The engine that held it open has gone: no carrier.
        {"the TUN without carrier",
         [](auto& tun) {
             tun.reset();
             return true;
         },
         LinkLoss::kTunDown, "Connection lost: the TUN orvex1 is down."},
        {"the TUN deleted", [](auto&) { return Ip("link del orvex1"); }, LinkLoss::kTunGone,
         "Connection lost: the TUN orvex1 is gone."},
        {"another TUN made under our TUN's name",
         [](auto& tun) {
             tun.reset();
             return Ip("link del orvex1") && Ip("tuntap add dev orvex1 mode tun") &&
                    Ip("link set orvex1 up") &&
                    (tun = std::make_unique<platform::TunDevice>())->Open("orvex1") == 0;
         },
         LinkLoss::kTunGone, "Connection lost: the TUN orvex1 is gone."},
        {"the TUN renamed",
         [](auto&) { return Ip("link set orvex1 down") && Ip("link set orvex1 name orvex9 up"); },
         LinkLoss::kTunGone, "Connection lost: the TUN orvex1 is gone."},
        {"another link at our TUN's index",
         [](auto& tun) {
             const std::string index = std::to_string(LinkIndex("orvex1"));
             tun.reset();
             return Ip("link del orvex1") &&
                    Ip("link add orvex1x index " + index + " type veth peer name orvex1y") &&
                    Ip("link set orvex1y up") && Ip("link set orvex1x up");
         },
         LinkLoss::kTunGone, "Connection lost: the TUN orvex1 is gone."},
        {"the local link without carrier", [](auto&) { return Ip("link set lkv1 down"); },
         LinkLoss::kLocalDown, "Connection lost: the local link lkv0 is down."},
        {"the local link set down", [](auto&) { return Ip("link set lkv0 down"); }, LinkLoss::kLocalDown,
         "Connection lost: the local link lkv0 is down."},
        {"the local link deleted", [](auto&) { return Ip("link del lkv0"); }, LinkLoss::kLocalGone,
         "Connection lost: the local link lkv0 is gone."},
        // No socket for the look: nothing is known of the links.
        {"the listing refused", [](auto&) { return RefuseNetlinkSockets(NETLINK_ROUTE, EPERM); },
         LinkLoss::kNone, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, WithLinks([&](CLinkCheck& links, std::unique_ptr<platform::TunDevice>& tun) -> int {
                      NS_CHECK(row.change(tun));
                      platform::Netlink netlink;
                      int failure = 0;
                      NS_CHECK(links.Look(netlink, &failure) == row.want);
                      NS_CHECK((failure != 0) == (&row == &rows[std::size(rows) - 1]));
                      NS_CHECK(links.LossLine(row.want) == row.line);
                      return 0;
                  }));
    }
}

// A loss is told at the kernel's announcement, not at the next period, and
// once; nothing is told while both links are up, nor after the stop.
TEST(LinkCheck, AWatchTellsALossAtTheKernelsAnnouncement) {
    using namespace std::chrono;
    EXPECT_EQ(
        0, WithLinks([](CLinkCheck& links, std::unique_ptr<platform::TunDevice>&) -> int {
            std::promise<LinkLoss> lost;
            std::future<LinkLoss> told = lost.get_future();
            int calls = 0;
            NS_CHECK(links.Watch([&](LinkLoss loss) {
                if (++calls == 1) lost.set_value(loss);
            }));
            NS_CHECK(told.wait_for(milliseconds(300)) == std::future_status::timeout);
            const auto deleted = steady_clock::now();
            NS_CHECK(Ip("link del orvex1"));
            NS_CHECK(told.wait_for(seconds(10)) == std::future_status::ready);
            NS_CHECK(told.get() == LinkLoss::kTunGone);
            NS_CHECK(steady_clock::now() - deleted < milliseconds(CLinkCheck::kLinkCheckPeriodMs * 2 / 3));
            NS_CHECK(Ip("link set lkv0 down"));
            links.StopWatching();
            NS_CHECK(calls == 1);
            return 0;
        }));
}

}  // namespace
