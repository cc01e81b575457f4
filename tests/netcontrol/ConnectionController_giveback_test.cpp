// The connection controller's give-back: the disconnect, the give-back at
// the program's end and its serialisation with a connect, cancels, a
// failed connect's undo, and what a step did not give back.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "netcontrol/DnsConfig.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/files/RunFolder.h"
#include "platform/process/EndGuard.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"
#include "tests/netcontrol/Ipv6RefusalAnswers.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/EndInChild.h"
#include "tests/support/NftTool.h"
#include "tests/support/SyscallRefusal.h"

namespace {

using namespace std::chrono_literals;
using namespace connection_controller_fixture;

// The doubles of one connect, its message boxes recorded.
struct Doubles {
    FakeSystem system;
    RecordingView view;
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope{&boxes};
};

// The kernel's network system for a route manager, whose first step of the
// connect's routes (the IPv6 refusal's table or halves, or a route) runs
// `hold` inside its call.
class HoldingRouteSystem : public Ipv6RefusalAnswers {
public:
    explicit HoldingRouteSystem(std::function<void()> hold) : Ipv6RefusalAnswers(0), m_hold(std::move(hold)) {
        tableFailure.clear();
    }
    bool LayIpv6RejectTable(std::string* failure, Ipv6TableLaid* laid) override {
        Hold();
        return Ipv6RefusalAnswers::LayIpv6RejectTable(failure, laid);
    }
    int AddUnreachableRoute6(const Ipv6Network& n) override {
        Hold();
        return Ipv6RefusalAnswers::AddUnreachableRoute6(n);
    }
    int AddRoute(const RouteValue& r) override {
        Hold();
        return Ipv6RefusalAnswers::AddRoute(r);
    }
    int AddRoutes(const std::vector<RouteValue>& r, std::vector<int>* out) override {
        Hold();
        return Ipv6RefusalAnswers::AddRoutes(r, out);
    }

private:
    void Hold() {
        if (!m_hold) return;
        std::function<void()> hold = std::move(m_hold);
        m_hold = nullptr;
        hold();
    }
    std::function<void()> m_hold;
};

TEST(ConnectionController, DisconnectWhenNothingIsConnectedStillFiresItsEvents) {
    for (CConnectionController::State state :
         {CConnectionController::kDisconnected, CConnectionController::kDisconnecting}) {
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      RecordingView view;
                      CConnectionController c(&view, &system);
                      c.SetConnectionState(state);
                      c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      Expect(system.events == std::vector<int>{2, 3}, "both events");
                      Expect(system.calls.empty() && view.Status().empty(), "nothing undone, nothing shown");
                      Expect(c.GetConnectionState() == state, "state unchanged");
                      Expect(!c.Disconnect(), "the command refuses");
                  }));
    }
}

TEST(ConnectionController, DisconnectDuringTheAdapterWaitCancelsAndJoinsTheConnect) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  c.SetTapAdapterCount(1);
                  std::promise<void> waiting, release;
                  std::shared_future<void> released = release.get_future().share();
                  std::once_flag once;
                  system.adapterUp = false;
                  // The worker stays blocked until the test releases it, as it would in
                  // a box that the caller's thread has to show: Disconnect must not wait.
                  system.onPause = [&](uint32_t ms, CCancelFlag& cancel) {
                      std::call_once(once, [&] { waiting.set_value(); });
                      released.wait();
                      return cancel.WaitFor(ms * 100);  // far beyond the test's life unless cancelled
                  };
                  Expect(c.Connect(), "connect starts");
                  bounded::NeedWithin(waiting.get_future(), 20s, "the connect's adapter wait");
                  Expect(c.Disconnect(), "disconnect accepted while connecting");
                  release.set_value();
                  c.Wait();
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "state 0");
                  Expect(boxes.Boxes().empty(), "no time-out box");
                  Expect(system.Called("StopEngine") && system.Called("ResetTapAddress orvex1"),
                         "connect undone");
                  Expect(system.events == std::vector<int>({0, 2, 3}), "events");
              }));
}

// The program's end when its UI thread is held: another thread gives back
// what the connection changed, with the disconnect's own steps and none of
// the view's; where a disconnect is already running, it returns only once
// that one has given everything back, and never runs a step twice.
TEST(ConnectionController, GiveBackAtEndIsTheDisconnectSerialisedWithIt) {
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  system.calls.clear();
                  view.status.clear();
                  Expect(CConnectionController::GiveBackAtEnd(), "given back");
                  ExpectTexts(system.calls,
                              {"GiveBackResolverFile", "RelayClearBypassRoutes", "StopEngine",
                               "ResetTapAddress orvex1", "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                              "the disconnect's steps");
                  Expect(view.Status().empty(), "the view left alone: " + Join(view.Status()));
                  Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "routes and table gone");
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                  Expect(!CConnectionController::GiveBackAtEnd(), "nothing left to give back");
              }));
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                  system.calls.clear();
                  std::promise<void> stopping, release;
                  std::shared_future<void> released = release.get_future().share();
                  std::once_flag once;
                  system.onStopEngine = [&] {
                      std::call_once(once, [&] {
                          stopping.set_value();
                          released.wait();
                      });
                  };
                  Expect(c.Disconnect(), "disconnect starts");
                  bounded::NeedWithin(stopping.get_future(), 20s, "the disconnect's engine stop");
                  auto end = std::async(std::launch::async, [&] {
                      CConnectionController::GiveBackAtEnd();
                      return system.Called("ResetTapAddress");
                  });
                  // Time for a give-back that does not wait to show it.
                  end.wait_for(std::chrono::milliseconds(200));
                  release.set_value();
                  bounded::NeedWithin(end, 20s, "the give-back at the end, the disconnect let go");
                  Expect(end.get(), "returned before the running disconnect had given back");
                  c.Wait();
                  ExpectTexts(system.calls,
                              {"GiveBackResolverFile", "RelayClearBypassRoutes", "StopEngine",
                               "ResetTapAddress orvex1", "RenewAuthData", "RelayDisable", "FlushDnsCache"},
                              "each step once");
              }));
}

// The end's give-back while a connect is inside a step that changes the
// machine: it waits for that step, and the connect lays nothing after it
// returns. While the step runs, LeftAtEnd names what may be laid by then.
TEST(ConnectionController, NothingOfAConnectIsLaidAfterTheGiveBackAtEnd) {
    struct Row {
        const char* step;  // "routes": the route manager's first step
        std::function<void()> arrange;
        std::string left;
    };
    const std::string tun = "the TUN's address";
    const std::string dns = tun + ", the resolver file";
    const Row rows[] = {
        {"StartSmartDns", [] { CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L""); }, "smart DNS"},
        {"SetTapAddress", [] {}, tun},
        {"SetDnsServers", [] {}, dns},
        {"StartEngine", [] {}, dns},
        {"SetInterfaceMetrics", [] {}, dns},
        {"routes", [] {}, dns + ", routes, the IPv6 refusal"},
        {"ChangeSystemProxy", [] { CProxyModeMgr::GetInstance()->SetCurrentMode(2); }, "the system proxy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                Doubles doubles;
                FakeSystem& system = doubles.system;
                row.arrange();
                std::promise<void> entered, release;
                std::shared_future<void> released = release.get_future().share();
                auto hold = [&] {
                    entered.set_value();
                    released.wait();
                };
                CConnectionController c(&doubles.view, &system);
                if (std::string(row.step) == "routes") {
                    c.GetRouteManager().SetNetworkSystemForTest(std::make_unique<HoldingRouteSystem>(hold));
                } else {
                    system.holdAt = row.step;
                    system.onHold = hold;
                }
                auto connect = std::async(std::launch::async, [&] { RunConnect(c); });
                bounded::NeedWithin(entered.get_future(), 20s, std::string("the connect at ") + row.step);
                std::string left = CGiveBackRecord::LeftAtEnd();
                auto end = std::async(std::launch::async, [&] {
                    CConnectionController::GiveBackAtEnd();
                    system.Log("given back");
                });
                // Only a give-back that does not wait for the step comes back
                // while it is held; this bounds how long the test looks for one.
                bool returnedWhileHeld =
                    end.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
                release.set_value();
                bounded::NeedWithin(end, 20s, "the give-back at the end, the step let go");
                bounded::NeedWithin(connect, 20s, "the connect, the step let go");
                Expect(!returnedWhileHeld, "the give-back returned while the step was laying");
                ExpectTexts(system.CalledAfter("given back"), {}, "called after the give-back");
                Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                       "routes and table given back: " + OurRoutes());
                Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                Expect(left == row.left, "left while held: " + left);
                Expect(CGiveBackRecord::LeftAtEnd().empty(), "left after: " + CGiveBackRecord::LeftAtEnd());
            }));
    }
}

// A view call that waits (a paused terminal, a display that holds its
// reply) never holds the end's give-back: the disconnect's lock is not held
// while the window is told.
TEST(ConnectionController, AViewCallThatWaitsNeverHoldsTheGiveBackAtEnd) {
    struct HeldView : RecordingView {
        void SetStatusText(const std::wstring& text) override {
            RecordingView::SetStatusText(text);
            Hold(WideToUtf8String(text));
        }
        void ShowUdpOffNotice() override {
            RecordingView::ShowUdpOffNotice();
            Hold("ShowUdpOffNotice");
        }
        void HideUdpOffNotice() override {
            RecordingView::HideUdpOffNotice();
            Hold("HideUdpOffNotice");
        }
        // On the call named heldAt: the give-back on another thread, and
        // this call waits for it (bounded, so that a held one fails).
        void Hold(const std::string& call) {
            if (call != heldAt || end.joinable()) return;
            std::promise<void> done;
            returned = done.get_future();
            end = std::thread([done = std::move(done)]() mutable {
                CConnectionController::GiveBackAtEnd();
                done.set_value();
            });
            gaveBack = returned.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        }
        std::string heldAt;
        std::thread end;
        std::future<void> returned;
        bool gaveBack = false;
    };
    struct Row {
        const char* call;
        bool inTheConnect;
    };
    for (const Row& row :
         {Row{"DisConnecting...", false}, Row{"HideUdpOffNotice", false}, Row{"ShowUdpOffNotice", true}}) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      system.udpPasses = 0;  // the connect shows its UDP notice
                      HeldView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      CConnectionController c(&view, &system);
                      view.heldAt = row.call;
                      RunConnect(c);
                      if (!row.inTheConnect) {
                          Expect(c.IsConnected(), "connected");
                          c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      }
                      Expect(view.end.joinable(), "the view call was made");
                      if (view.end.joinable()) {
                          bounded::NeedWithin(view.returned, 20s,
                                              "the give-back at the end, the view call done");
                          view.end.join();
                      }
                      Expect(view.gaveBack, "the give-back waited for the view call");
                      Expect(OurRoutes().empty() && NftTable(kOurTable).empty(), "given back");
                      Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                  }));
    }
}

// A connect held after its last look at the cancel and before its step's
// lock (here: while the view is told of the step) lays nothing once the
// end's give-back ran meanwhile: the step looks again under the lock.
TEST(ConnectionController, AConnectHeldBeforeItsStepsLockLaysNothingAfterTheGiveBackAtEnd) {
    struct GivingBackView : RecordingView {
        void SetStatusText(const std::wstring& text) override {
            RecordingView::SetStatusText(text);
            if (WideToUtf8String(text) != heldAt || given) return;
            given = true;
            bounded::NeedWithin(std::async(std::launch::async,
                                           [this] {
                                               CConnectionController::GiveBackAtEnd();
                                               system->Log("given back");
                                           }),
                                20s, "the give-back at the end from the view call");
        }
        std::string heldAt;
        FakeSystem* system = nullptr;
        bool given = false;
    };
    struct Row {
        const char* heldAt;
        const char* step;
        bool smartDns;
    };
    for (const Row& row : {Row{"Starting smart DNS service...", "StartSmartDns", true},
                           Row{"Configging TAP network interface...", "SetTapAddress", false},
                           Row{"Starting TAP service...", "StartEngine", false},
                           Row{"Configging network...", "SetInterfaceMetrics", false}}) {
        SCOPED_TRACE(row.heldAt);
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      GivingBackView view;
                      view.heldAt = row.heldAt;
                      view.system = &system;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      if (row.smartDns) CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
                      CConnectionController c(&view, &system);
                      RunConnect(c);
                      Expect(view.given, "the view was told of the step");
                      // The relay's node changes nothing of the machine.
                      Texts after = system.CalledAfter("given back");
                      after.erase(std::remove(after.begin(), after.end(), "RelaySetCurrentNode"),
                                  after.end());
                      ExpectTexts(after, {}, "called after the give-back");
                      Expect(!system.Called(row.step), std::string(row.step) + " ran");
                      Expect(OurRoutes().empty() && NftTable(kOurTable).empty(), "nothing laid");
                      Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                      Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
                  }));
    }
}

// Once the end gave the machine back, the controller's connect stays
// cancelled whoever resets its cancel flag afterwards (here the pause
// itself): the stop flag the give-back set counts as a cancel.
TEST(ConnectionController, AResetCancelFlagDoesNotRestartAConnectAfterTheGiveBackAtEnd) {
    EXPECT_EQ(0, InWorld([](World&) {
                  Doubles doubles;
                  FakeSystem& system = doubles.system;
                  bool once = false;
                  system.onPause = [&](uint32_t, CCancelFlag& cancel) {
                      if (once) return cancel.IsSet();
                      once = true;
                      bounded::NeedWithin(std::async(std::launch::async,
                                                     [&] {
                                                         CConnectionController::GiveBackAtEnd();
                                                         system.Log("given back");
                                                     }),
                                          20s, "the give-back at the end from the adapter wait");
                      cancel.Reset();
                      return false;
                  };
                  CConnectionController c(&doubles.view, &system);
                  RunConnect(c);
                  Expect(once, "the adapter wait was reached");
                  ExpectTexts(system.CalledAfter("given back"), {}, "called after the give-back");
                  Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                         "routes laid after the give-back: " + OurRoutes());
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
              }));
}

// A failed connect takes back what it laid under the disconnect's lock:
// the end's give-back that comes meanwhile waits for that undo, and no
// step of it runs twice.
TEST(ConnectionController, AFailedConnectsUndoHoldsTheGiveBackAtEnd) {
    EXPECT_EQ(0, InWorld([](World&) {
                  Doubles doubles;
                  FakeSystem& system = doubles.system;
                  system.engineStarts = 0;
                  std::promise<void> entered, release;
                  std::shared_future<void> released = release.get_future().share();
                  std::once_flag once;
                  system.onStopEngine = [&] {
                      std::call_once(once, [&] {
                          entered.set_value();
                          released.wait();
                      });
                  };
                  CConnectionController c(&doubles.view, &system);
                  auto connect = std::async(std::launch::async, [&] { RunConnect(c); });
                  bounded::NeedWithin(entered.get_future(), 20s,
                                      "the failed connect's undo to stop the engine");
                  auto end = std::async(std::launch::async, [&] { CConnectionController::GiveBackAtEnd(); });
                  bool returnedWhileHeld =
                      end.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
                  release.set_value();
                  bounded::NeedWithin(end, 20s, "the give-back at the end, the undo let go");
                  bounded::NeedWithin(connect, 20s, "the failed connect, the undo let go");
                  Expect(!returnedWhileHeld, "the give-back returned while the undo was running");
                  int stops = 0, resets = 0;
                  for (const std::string& call : system.calls) {
                      stops += call == "StopEngine";
                      resets += call.rfind("ResetTapAddress", 0) == 0;
                  }
                  Expect(stops == 1 && resets == 1, "undo steps: " + Join(system.calls));
                  Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                  Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
              }));
}

// Whatever stops a connect after smart DNS was started (also one that
// failed to start and wrote part of its configuration), smart DNS is
// stopped and what it wrote removed, once. A connect without it does not
// touch it; one that connected leaves it running past its disconnect.
TEST(ConnectionController, AFailedConnectTakesBackSmartDns) {
    struct Row {
        const char* name;
        std::function<void(FakeSystem&)> arrange;
        bool connects;
    };
    const Row rows[] = {
        {"tcp test fails", [](FakeSystem& s) { s.tcpPasses = 0; }, false},
        {"smart DNS fails to start", [](FakeSystem& s) { s.smartDnsStarts = false, s.tcpPasses = 0; }, false},
        {"engine does not start", [](FakeSystem& s) { s.engineStarts = 0; }, false},
        {"adapter never up", [](FakeSystem& s) { s.adapterUp = false; }, false},
        {"route manager refuses",
         [](FakeSystem& s) {
             s.afterDetect = [] {
                 CSettings::GetInstance().network.local_connection_shortest_r_ifindex = 9999;
             };
         },
         false},
        {"cancelled in the adapter wait",
         [](FakeSystem& s) {
             s.adapterUp = false;
             s.onPause = [](uint32_t, CCancelFlag&) { return true; };
         },
         false},
        {"connected, then disconnected", [](FakeSystem&) {}, true},
        {"given back at the end while connecting",
         [](FakeSystem& s) {
             s.adapterUp = false;
             s.onPause = [](uint32_t, CCancelFlag&) {
                 bounded::NeedWithin(
                     std::async(std::launch::async, [] { CConnectionController::GiveBackAtEnd(); }), 20s,
                     "the give-back at the end from the adapter wait");
                 return true;
             };
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, InWorld([&](World&) {
                      Doubles doubles;
                      FakeSystem& system = doubles.system;
                      CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
                      row.arrange(system);
                      CConnectionController c(&doubles.view, &system);
                      Expect((RunConnect(c) == CConnectionController::kConnected) == row.connects, "state");
                      if (row.connects) {
                          c.OnWorkerRun(CConnectionController::kActionDisconnect);
                          Expect(!system.Called("StopSmartDns"), "a connected smart DNS was stopped");
                          return;
                      }
                      Texts after = system.CalledAfter("StartSmartDns");
                      Expect(std::count(after.begin(), after.end(), "StopSmartDns") == 1 &&
                                 std::count(system.calls.begin(), system.calls.end(), "StopSmartDns") == 1,
                             "smart DNS not stopped once after its start: " + Join(system.calls));
                      Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
                  }));
    }
    EXPECT_EQ(0, InWorld([](World&) {
                  Doubles doubles;
                  doubles.system.tcpPasses = 0;
                  CConnectionController c(&doubles.view, &doubles.system);
                  RunConnect(c);
                  Expect(!doubles.system.Called("StopSmartDns"), "smart DNS stopped without being started");
              }));
}

// A signal during the last step of a connect (its routes and the IPv6
// refusal; in web mode the system proxy) cancels it before it counts as
// made: no "Connected!", the state is back, and everything the step laid
// is given back, as by a failed connect.
TEST(ConnectionController, ACancelDuringTheLastStepStopsTheConnectBeforeItIsMade) {
    for (const char* step : {"routes", "ChangeSystemProxy"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(
            0, InWorld([&](World&) {
                Doubles doubles;
                FakeSystem& system = doubles.system;
                CConnectionController c(&doubles.view, &system);
                auto cancel = [&] { c.Cancel(); };
                if (std::string(step) == "routes") {
                    c.GetRouteManager().SetNetworkSystemForTest(std::make_unique<HoldingRouteSystem>(cancel));
                } else {
                    CProxyModeMgr::GetInstance()->SetCurrentMode(2);
                    system.holdAt = step;
                    system.onHold = cancel;
                }
                Expect(RunConnect(c) == CConnectionController::kDisconnected, "connected after the cancel");
                const Texts status = doubles.view.Status();
                Expect(std::find(status.begin(), status.end(), "Connected!") == status.end(),
                       "said connected: " + Join(status));
                Expect(system.events == std::vector<int>{0}, "After Connect fired");
                Expect(OurRoutes().empty() && OurIpv6Routes().empty() && NftTable(kOurTable).empty(),
                       "left: " + OurRoutes() + OurIpv6Routes() + NftTable(kOurTable));
                Expect(std::string(step) == "routes" ? system.Called("ResetTapAddress")
                                                     : system.Called("RemoveSystemProxy"),
                       "not given back: " + Join(system.calls));
                Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
            }));
    }
}

// A failed connect's undo and the disconnect run one give-back list, so
// they cannot drift apart: whether the connect was disconnected, failed
// (the engine did not start) or was cancelled in its last step, the same
// steps give back the same laid things, the relay's record of its bypass
// routes among them (a next connect lays them afresh).
TEST(ConnectionController, TheUndoAndTheDisconnectRunOneGiveBackList) {
    // The resolver file first: it waits for no kernel answer.
    const Texts tap = {"GiveBackResolverFile",   "RelayClearBypassRoutes", "StopEngine",
                       "ResetTapAddress orvex1", "RenewAuthData",          "RelayDisable",
                       "FlushDnsCache"};
    const Texts web = {"RemoveSystemProxy", "RelayClearBypassRoutes", "StopEngine",
                       "RenewAuthData",     "RelayDisable",           "FlushDnsCache"};
    struct Row {
        const char* name;
        int mode;
        // Sets how the connect ends; true when it is to connect (and is
        // then disconnected).
        std::function<bool(FakeSystem&, CConnectionController&)> arrange;
        const Texts& list;
    };
    const Row rows[] = {
        {"disconnected", 0, [](FakeSystem&, CConnectionController&) { return true; }, tap},
        {"the engine did not start", 0,
         [](FakeSystem& s, CConnectionController&) {
             s.engineStarts = 0;
             return false;
         },
         tap},
        {"cancelled in its routes", 0,
         [](FakeSystem&, CConnectionController& c) {
             c.GetRouteManager().SetNetworkSystemForTest(
                 std::make_unique<HoldingRouteSystem>([&c] { c.Cancel(); }));
             return false;
         },
         tap},
        {"web mode, disconnected", 2, [](FakeSystem&, CConnectionController&) { return true; }, web},
        {"web mode, cancelled in its proxy step", 2,
         [](FakeSystem& s, CConnectionController& c) {
             s.holdAt = "ChangeSystemProxy";
             s.onHold = [&c] { c.Cancel(); };
             return false;
         },
         web},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, InWorld([&](World&) {
                      Doubles doubles;
                      FakeSystem& system = doubles.system;
                      CProxyModeMgr::GetInstance()->SetCurrentMode(row.mode);
                      CConnectionController c(&doubles.view, &system);
                      const bool connects = row.arrange(system, c);
                      Expect((RunConnect(c) == CConnectionController::kConnected) == connects, "state");
                      if (connects) c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      // From the give-back's first step on.
                      auto first = std::find(system.calls.begin(), system.calls.end(), row.list[0]);
                      ExpectTexts(Texts(first, system.calls.end()), row.list, "the give-back's steps");
                      Expect(c.GetConnectionState() == CConnectionController::kDisconnected, "disconnected");
                      Expect(CGiveBackRecord::LeftAtEnd().empty(), "left: " + CGiveBackRecord::LeftAtEnd());
                  }));
    }
}

// A failed connect's undo counts each step by its answer, as the
// disconnect does: what stays is in the record (and so the end's status)
// and named after the failure's own line.
TEST(ConnectionController, AFailedConnectsUndoCountsEachStepByItsAnswer) {
    struct Row {
        const char* name;
        std::function<void(FakeSystem&)> fail;
        std::string stays;
    };
    const Row rows[] = {
        {"the TUN's address reset refused",
         [](FakeSystem& s) {
             s.engineStarts = 0;
             s.reset.address = GiveBackAnswer::kStays;
         },
         "the TUN's address"},
        {"smart DNS did not stop",
         [](FakeSystem& s) {
             CDNSManager::GetInstance()->SetCurrentDNS(0, L"", L"");
             s.tcpPasses = 0;
             s.smartDnsStops = GiveBackAnswer::kStays;
         },
         "smart DNS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(0, InWorld([&](World&) {
                      Doubles doubles;
                      row.fail(doubles.system);
                      CConnectionController c(&doubles.view, &doubles.system);
                      Expect(RunConnect(c) == CConnectionController::kDisconnected, "not connected");
                      Expect(CGiveBackRecord::LeftAtEnd() == row.stays,
                             "the record: " + CGiveBackRecord::LeftAtEnd());
                      const Texts status = doubles.view.Status();
                      Expect(!status.empty() && status.back() == "Not given back: " + row.stays + ".",
                             "the last line: " + Join(status));
                  }));
    }
}

// The kernel's network system for the route manager, with the kernel's own
// halves and table, so that what the give-back removes is laid; its
// answers can be made to fail, the refused thing left where it is: the
// first IPv4 route's delete, every delete of the direct route to one
// address, one IPv6 half's delete (each every time, or as many times as
// asked); and the IPv6 table's removal answered as staying or as another
// program's.
class GiveBackAnswers : public Ipv6RefusalAnswers {
public:
    GiveBackAnswers() : Ipv6RefusalAnswers(std::nullopt) { tableFailure.clear(); }
    int DeleteRoute(const RouteValue& r, bool any) override {
        return Refused(r, 1, false) ? -EPERM : Ipv6RefusalAnswers::DeleteRoute(r, any);
    }
    int DeleteRoutes(const std::vector<RouteValue>& routes, bool any, std::vector<int>* out) override {
        const bool refuseFirst = refuseRouteDelete && Take(routeDeleteRefusals);
        std::vector<RouteValue> asked;
        std::vector<size_t> at;
        for (size_t i = 0; i < routes.size(); ++i) {
            if (Refused(routes[i], i, refuseFirst)) continue;
            asked.push_back(routes[i]);
            at.push_back(i);
        }
        std::vector<int> answers;
        int rc = Ipv6RefusalAnswers::DeleteRoutes(asked, any, &answers);
        out->assign(routes.size(), -EPERM);
        for (size_t k = 0; k < answers.size(); ++k) (*out)[at[k]] = answers[k];
        return rc;
    }
    int DeleteUnreachableRoute6(const Ipv6Network& n) override {
        if (refuseHalf && n.address[0] == *refuseHalf && Take(halfDeleteRefusals)) return -EPERM;
        return Ipv6RefusalAnswers::DeleteUnreachableRoute6(n);
    }
    platform::Ipv6TableRemoval RemoveIpv6RejectTable(std::string* said) override {
        platform::Ipv6TableRemoval real = Ipv6RefusalAnswers::RemoveIpv6RejectTable(said);
        if (!removal) return real;
        *said = "answered so by the test";
        return *removal;
    }
    bool refuseRouteDelete = false;
    std::optional<Ipv4Address> refuseDirectTo;
    std::optional<uint8_t> refuseHalf;  // the first byte of the half: 0x00 or 0x80
    // How many deletes of the first route, or of the half, are refused (-1: all).
    int routeDeleteRefusals = -1, halfDeleteRefusals = -1;
    std::optional<platform::Ipv6TableRemoval> removal;

private:
    static bool Take(int& refusals) {
        if (refusals == 0) return false;
        if (refusals > 0) --refusals;
        return true;
    }
    bool Refused(const RouteValue& r, size_t index, bool refuseFirst) const {
        const bool direct = r.gateway == Ipv4Address::FromOctets(192, 168, 50, 1);
        return (refuseFirst && index == 0) || (refuseDirectTo && r.destination == *refuseDirectTo && direct);
    }
};

// The resolver file of the world's deployment, and what it held before the
// connect.
std::string ResolverFile() { return CDeployment::GetInstance().Get("resolv_conf"); }
const std::string kOriginalResolver = "nameserver 192.0.2.53\n";

// The world's run folder, where resolvectl's links are recorded.
std::string RunFolder() { return ResolverFile().substr(0, ResolverFile().rfind('/')) + "/run"; }
// The links a stand-in for resolvectl was asked to revert.
std::vector<std::string>& Reverts() {
    static std::vector<std::string> reverts;
    return reverts;
}
// Whether systemd-resolved answers from now on; resolvectl stands in,
// taking every command and recording reverts.
void Resolved(bool answers) {
    platform::SetSingleInstanceFolder(RunFolder());
    dnsconfig::SetBackendForTest(answers ? dnsconfig::Backend::Resolvectl : dnsconfig::Backend::File);
    dnsconfig::SetResolvectlRunnerForTest([](const std::vector<std::string>& argv) {
        if (argv.size() == 3 && argv[1] == "revert") Reverts().push_back(argv[2]);
        return 0;
    });
}

// Each give-back step counts by its own answer: what a step could not give
// back stays in the record (LeftAtEnd, and so larkmoor-connect's status),
// the disconnect names it after "Disconnected!", and the end guard's
// give-back, once it returns, says it in place of "given back" and ends
// with 1 where the normal end's status is 0; a disconnect's lines under an
// asked-for end are the last: the guard says none of its own after them,
// and ends with the disconnect's status. A table of our name that
// another program owns is not ours: nothing stays.
TEST(ConnectionController, WhatAGiveBackStepDidNotGiveBackStaysAndIsTold) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    struct Row {
        const char* name;
        int mode;  // 0: all through the tunnel; 2: the web-browser mode
        std::function<void(FakeSystem&, GiveBackAnswers&)> fail;
        std::string stays;
        // While connected (null: nothing), and what must hold after the end
        // (null: nothing more).
        std::function<void()> meanwhile = nullptr;
        std::function<void()> check = nullptr;
    };
    // The TUN's address and the resolver file laid for real.
    auto realTun = [](FakeSystem& s, GiveBackAnswers&) {
        s.realTun = true;
        WriteFile(ResolverFile(), kOriginalResolver);
    };
    auto resolverBack = [] {
        Expect(ReadFile(ResolverFile()) == kOriginalResolver,
               "the resolver file: " + ReadFile(ResolverFile()));
    };
    const Row rows[] = {
        {"nothing fails", 0, [](FakeSystem&, GiveBackAnswers&) {}, ""},
        {"the TUN's address stays", 0,
         [](FakeSystem& s, GiveBackAnswers&) { s.reset.address = GiveBackAnswer::kStays; },
         "the TUN's address"},
        {"the resolver file stays", 0,
         [](FakeSystem& s, GiveBackAnswers&) { s.resolverFileBack = GiveBackAnswer::kStays; },
         "the resolver file"},
        {"resolvectl's settings not answered", 0,
         [](FakeSystem& s, GiveBackAnswers&) {
             s.dnsWay = {dnsconfig::Way::kResolvectl, "orvex1"};
             s.reset.dns = GiveBackAnswer::kNotAnswered;
         },
         "the resolvectl settings of orvex1"},
        {"a route's delete refused", 0, [](FakeSystem&, GiveBackAnswers& a) { a.refuseRouteDelete = true; },
         "routes"},
        // Tried again inside the give-back: nothing stays, nothing is named.
        {"a route's delete refused once", 0,
         [](FakeSystem&, GiveBackAnswers& a) {
             a.refuseRouteDelete = true;
             a.routeDeleteRefusals = 1;
         },
         "", nullptr, [] { Expect(OurRoutes().empty(), "left: " + OurRoutes()); }},
        {"::/1's delete refused once", 0,
         [](FakeSystem&, GiveBackAnswers& a) {
             a.refuseHalf = 0x00;
             a.halfDeleteRefusals = 1;
         },
         "", nullptr, [] { Expect(OurIpv6Routes().empty(), "left: " + OurIpv6Routes()); }},
        {"the IPv6 table stays", 0,
         [](FakeSystem&, GiveBackAnswers& a) { a.removal = platform::Ipv6TableRemoval::kStays; },
         "the IPv6 refusal"},
        {"another program's table", 0,
         [](FakeSystem&, GiveBackAnswers& a) { a.removal = platform::Ipv6TableRemoval::kAnothers; }, ""},
        {"the address and the resolver file stay", 0,
         [](FakeSystem& s, GiveBackAnswers&) {
             s.reset.address = GiveBackAnswer::kStays;
             s.resolverFileBack = GiveBackAnswer::kStays;
         },
         "the TUN's address, the resolver file"},
        {"the system proxy stays", 2,
         [](FakeSystem& s, GiveBackAnswers&) { s.proxyRestored = GiveBackAnswer::kStays; },
         "the system proxy"},
        {"::/1's delete refused", 0, [](FakeSystem&, GiveBackAnswers& a) { a.refuseHalf = 0x00; },
         "the IPv6 refusal", nullptr,
         [] { Expect(OurIpv6Routes().find("unreachable ::/1 ") != std::string::npos, "::/1 gone"); }},
        {"8000::/1's delete refused", 0, [](FakeSystem&, GiveBackAnswers& a) { a.refuseHalf = 0x80; },
         "the IPv6 refusal", nullptr,
         [] { Expect(OurIpv6Routes().find("unreachable 8000::/1 ") != std::string::npos, "8000::/1 gone"); }},
        // The DNS server is the node: its direct route is replaced by one
        // through the tunnel at the connect, unless that delete is refused.
        {"a replaced route's delete refused", 0,
         [](FakeSystem&, GiveBackAnswers& a) {
             CDNSManager::GetInstance()->SetCurrentDNS(1, L"203.0.113.10", L"");
             a.refuseDirectTo = Ipv4Address::FromOctets(203, 0, 113, 10);
         },
         "routes", nullptr, [] { Expect(RouteOf("203.0.113.10") == "direct", "the node's route gone"); }},
        {"the TUN deleted by another program", 0, realTun, "",
         [] { Expect(Ip("link del orvex1"), "link del"); }, resolverBack},
        {"the TUN's look-up refused", 0, realTun, "the TUN's address",
         [] { Expect(RefuseNetlinkSockets(NETLINK_ROUTE, EPERM), "no seccomp"); }, resolverBack},
        // DNS goes back the way it was laid, whatever answers by then.
        {"the resolver file laid, systemd-resolved answering by the end", 0,
         [&](FakeSystem& s, GiveBackAnswers& a) {
             realTun(s, a);
             Resolved(false);
         },
         "", [] { Resolved(true); },
         [&] {
             resolverBack();
             Expect(Reverts().empty(), "reverted: " + Join(Reverts()));
         }},
        {"resolvectl laid, systemd-resolved gone by the end", 0,
         [&](FakeSystem& s, GiveBackAnswers& a) {
             realTun(s, a);
             Resolved(true);
         },
         "the resolvectl settings of orvex1", [] { Resolved(false); },
         [] {
             Expect(Reverts().empty() && ReadFile(ResolverFile()) == kOriginalResolver,
                    "another way taken: " + Join(Reverts()) + ReadFile(ResolverFile()));
             Expect(ReadFile(RunFolder() + "/resolvectl.links") == "orvex1\n", "the record not kept");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A connect of the row's, its give-back's steps failing as the row says.
        auto connect = [&row](FakeSystem& system, CConnectionController& c) {
            CProxyModeMgr::GetInstance()->SetCurrentMode(row.mode);
            auto answers = std::make_unique<GiveBackAnswers>();
            row.fail(system, *answers);
            c.GetRouteManager().SetNetworkSystemForTest(std::move(answers));
            return RunConnect(c) == CConnectionController::kConnected;
        };
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      RecordingView view;
                      CConnectionController c(&view, &system);
                      Expect(connect(system, c), "connected");
                      view.status.clear();
                      if (row.meanwhile) row.meanwhile();
                      c.OnWorkerRun(CConnectionController::kActionDisconnect);
                      Texts want{"DisConnecting...", "Disconnected!"};
                      if (!row.stays.empty()) want.push_back("Not given back: " + row.stays + ".");
                      ExpectTexts(view.Status(), want, "the disconnect's lines");
                      Expect(CGiveBackRecord::LeftAtEnd() == row.stays,
                             "the record: " + CGiveBackRecord::LeftAtEnd());
                      if (row.check) row.check();
                  }));
        // The guard's end: its own give-back when the main thread does not
        // answer; after a disconnect that said the end's last lines (the
        // main thread held after them), no line of its own, only the status.
        for (const bool disconnect : {false, true}) {
            EXPECT_EQ(
                0, InWorld([&](World&) {
                    // The guard ends the process it runs in: one of the world's own.
                    Ended ended = EndInChild(20, [&] {
                        FakeSystem system;
                        RecordingView view;
                        CConnectionController c(&view, &system);
                        if (!connect(system, c)) _exit(100);
                        if (row.meanwhile) row.meanwhile();
                        CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CGiveBackRecord::LeftAtEnd,
                                         &CGiveBackRecord::UnfinishedAtEnd, nullptr, 0,
                                         "its main thread, which did not answer"},
                                        disconnect ? 500 : 50, 3000);
                        guard.Request();
                        if (disconnect) c.OnWorkerRun(CConnectionController::kActionDisconnect);
                        for (;;) pause();
                    });
                    const std::string head = "status: Ended without its main thread, which did not answer: ";
                    const std::string line =
                        disconnect ? ""
                                   : head + (row.stays.empty() ? "the network settings were given back.\n"
                                                               : row.stays + " not given back.\n");
                    const size_t at = ended.said.rfind("status: ");
                    Expect(at == std::string::npos ? line.empty() : ended.said.substr(at) == line,
                           "the guard's line: " + ended.said);
                    const int want = row.stays.empty() ? 0 : 1;
                    Expect(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == want,
                           "the guard's status " + std::to_string(ended.status));
                    if (row.check) row.check();
                }));
        }
    }
}

}  // namespace
