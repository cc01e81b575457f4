// The connection controller and the IPv6 refusal: a refusal not in force
// is told and stops nothing, and the give-back takes it last.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/desktop/MessageBoxSink.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"
#include "tests/netcontrol/Ipv6RefusalAnswers.h"
#include "tests/support/NftTool.h"

namespace {

using namespace connection_controller_fixture;

// Where our packet-filter table cannot be laid, the log says so once and
// the routes refuse alone. A refusal of IPv6 that is not in force, because
// the kernel did not take it or because another program's halves at our
// metric or its source rule came first, stops the connect no more than a
// failed route add does, but the status line says so after "Connected!"
// and the log says why; the IPv4 routes are laid as ever, and the
// disconnect leaves the other program's routes. IPv6 refused by another
// program's prohibit route is told in the log as refused, not as leaving;
// IPv6 that another program's narrower route still carries out is told,
// in the log and on the status line, with the network it reaches. Where
// it leaves is not known past a rule the look cannot follow, or when the
// look at the routes fails: both are told in the log and on the status
// line.
TEST(ConnectionController, AnIpv6RefusalNotInForceIsToldAndStopsNothing) {
    struct Row {
        const char* name;
        std::vector<std::string> theirs;  // ip arguments, before the connect
        bool kernelTakes;                 // false: a double answers the adds with ENOBUFS
        bool leaves;                      // IPv6 traffic leaves outside the tunnel
        const char* log;
        const char* leavesTo = nullptr;  // only IPv6 traffic to this network leaves
        const char* notKnown = nullptr;  // the status line's word that where IPv6 leaves is not known
        int lookFailure = 0;             // what the look at the routes answers in place of the kernel's
    };
    const std::string via = " via fd00:94::1 metric 1 proto static";
    const std::vector<std::string> halves = {"-6 route add ::/1" + via, "-6 route add 8000::/1" + via};
    const char* outranked =
        "IPv6 is not refused: another route or rule comes before the unreachable routes; IPv6 traffic "
        "leaves outside the tunnel\n";
    const Row rows[] = {
        {"not taken", halves, false, true,
         "IPv6 is not refused: the kernel did not take the unreachable routes; IPv6 traffic leaves outside "
         "the tunnel\n"},
        {"their halves first", halves, true, true, outranked},
        {"their source rule first",
         {"-6 route add default" + via + " table 100", "-6 rule add pref 100 from fd00:94::/64 lookup 100"},
         true,
         true,
         outranked},
        {"their prohibit route first",
         {"-6 route add prohibit 2000::/3 proto static"},
         true,
         false,
         "IPv6 is refused by another route or rule (prohibit or blackhole) before the unreachable routes\n"},
        {"their narrower route",
         {"-6 route add 2a00::/12" + via},
         true,
         false,
         "IPv6 is not refused to 2a00::/12: another program's routes there come before the unreachable "
         "routes; "
         "IPv6 traffic there leaves outside the tunnel\n",
         "2a00::/12"},
        {"a VRF's rule",
         {"-6 rule add pref 1000 l3mdev"},
         true,
         false,
         "IPv6 may not be refused: where IPv6 leaves is not known past the rule of preference 1000 (a VRF's "
         "table); IPv6 traffic may leave outside the tunnel\n",
         nullptr,
         "IPv6 may not be refused: where IPv6 leaves is not known."},
        {"routes that cannot be looked at",
         {},
         true,
         false,
         "IPv6 routes could not be checked: No buffer space available; where another program's routes carry "
         "IPv6 outside the tunnel is not known\n",
         nullptr,
         "IPv6 routes could not be checked: where IPv6 leaves is not known.",
         -ENOBUFS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                FakeSystem system;
                RecordingView view;
                platform::RecordingMessageBoxSink boxes;
                platform::ScopedMessageBoxSink scope(&boxes);
                Expect(Ip("addr add fd00:94::2/64 dev lkv0 nodad"), "an IPv6 address");
                for (const std::string& command : row.theirs) Expect(Ip(command), command);
                const std::string theirs = OtherProgramsIpv6Routes();
                CConnectionController c(&view, &system);
                auto answers = row.kernelTakes ? Ipv6RefusalAnswers::WithoutTable()
                                               : std::make_unique<Ipv6RefusalAnswers>(-ENOBUFS);
                // Another program's words: they reach the terminal escaped.
                answers->tableFailure += " \x1b[2J\n\xe2\x80\xae\\";
                answers->lookFailure = row.lookFailure;
                c.GetRouteManager().SetNetworkSystemForTest(std::move(answers));
                testing::internal::CaptureStderr();
                int state = RunConnect(c);
                std::string log = testing::internal::GetCapturedStderr();
                Expect(state == CConnectionController::kConnected, "connected");
                const std::string routesOnly =
                    "IPv6 is refused by routes only: Could not process rule: Operation not supported "
                    "\\x1b[2J\\x0a\\u202e\\\\; a program that binds its socket to a link still reaches "
                    "IPv6 by that link's routes\n";
                Expect(log.find(routesOnly) != std::string::npos &&
                           log.find(routesOnly) == log.rfind(routesOnly),
                       "told once that the routes alone refuse: " + log);
                Texts status = {"Verifying connection's status...", "Configging network...", "Connected!"};
                if (row.leaves)
                    status.push_back("IPv6 is not refused: IPv6 traffic leaves outside the tunnel.");
                if (row.leavesTo)
                    status.push_back(std::string("IPv6 is not refused to ") + row.leavesTo +
                                     ": IPv6 traffic there leaves outside the tunnel.");
                if (row.notKnown) status.push_back(row.notKnown);
                ExpectTexts(view.Status(), With(kThroughEngine, status), "status");
                Expect(log.find(row.log) != std::string::npos, "log: " + log);
                Expect(boxes.Boxes().empty(), "no box");
                // Where traffic goes: the route of its source address.
                Expect(Ip("-6 route get 2001:db8:5::1 from fd00:94::2") == row.leaves,
                       "IPv6 leaves indeed, or is refused");
                Expect(!row.leavesTo || Ip("-6 route get 2a00::1 from fd00:94::2"),
                       "IPv6 to the network leaves");
                Expect(RouteOf("203.0.113.10") == "direct" && RouteOf("0.0.0.0/1") == "tunnel",
                       "IPv4 routes laid");
                c.OnWorkerRun(CConnectionController::kActionDisconnect);
                Expect(OurRoutes().empty() && OurIpv6Routes().empty(), "every route of ours gone");
                Expect(OtherProgramsIpv6Routes() == theirs, "the other program's halves kept");
            }));
    }
}

// A disconnect gives the IPv4 routes, the TUN's address and the resolver
// file back while IPv6 is still refused, and the refusal (its routes and
// our table) last: no moment of the give-back lets IPv6 leave. The table
// held the whole connection with the owner flag, said once.
TEST(ConnectionController, TheGiveBackTakesTheIpv6RefusalLast) {
    struct Watching : FakeSystem {
        TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(laid, way);
            ipv4Routes = OurRoutes();
            ipv6Routes = OurIpv6Routes();
            table = NftTable(kOurTable);
            return r;
        }
        std::string ipv4Routes, ipv6Routes, table;
    };
    EXPECT_EQ(0, InWorld([](World&) {
                  Watching system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  testing::internal::CaptureStderr();
                  const int state = RunConnect(c);
                  const std::string log = testing::internal::GetCapturedStderr();
                  Expect(state == CConnectionController::kConnected, "connected");
                  Expect(log.find("IPv6 refusal: our packet-filter table holds nf_tables' owner flag") !=
                                 std::string::npos &&
                             log.find("IPv6 is") == std::string::npos,
                         "log: " + log);
                  c.OnWorkerRun(CConnectionController::kActionDisconnect);
                  Expect(system.ipv4Routes.empty(),
                         "IPv4 routes still there at the address: " + system.ipv4Routes);
                  Expect(system.ipv6Routes.find("unreachable ::/1 ") != std::string::npos &&
                             system.table.find("reject with icmpv6 no-route") != std::string::npos,
                         "the IPv6 refusal was gone before the address: " + system.ipv6Routes + system.table);
                  Expect(OurIpv6Routes().empty() && NftTable(kOurTable).empty(), "the IPv6 refusal stays");
                  Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
              }));
}

}  // namespace
