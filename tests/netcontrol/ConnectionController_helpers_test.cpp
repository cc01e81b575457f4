// The connection controller and the system's helpers that never answer:
// a hung helper is waited for once per connect, and the program's end names
// the give-back step whose helper hung.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/desktop/MessageBoxSink.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/EndGuard.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"
#include "tests/support/EndInChild.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace connection_controller_fixture;

// A helper that does not answer costs a connect's steps its time once: the
// steps of one connect that run it (here the TUN's DNS, twice, as
// resolvectl does) wait for it the first time only. A give-back never
// skips it for that: the failed connect's undo (the DNS's withdrawal) tries
// it anew, and so does the next connect.
TEST(ConnectionController, AHungHelperIsWaitedForOncePerConnect) {
    struct HelperSystem : FakeSystem {
        void SetDnsServers(const dnsconfig::Way& way, const std::wstring& a, const std::wstring& b) override {
            FakeSystem::SetDnsServers(way, a, b);
            platform::RunProcess(helper, {"resolvectl", "dns"}, {}, nullptr, 300);
            platform::RunProcess(helper, {"resolvectl", "domain"}, {}, nullptr, 300);
        }
        TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(laid, way);
            platform::RunProcess(helper, {"resolvectl", "revert"}, {}, nullptr, 300);
            return r;
        }
        std::string helper;
    };
    TempFolder folder("hung-helper");
    const std::string helper = folder.path() + "/resolvectl", starts = folder.path() + "/starts";
    std::ofstream(helper) << "#!/bin/sh\necho started >> " << starts << "\nexec sleep 60\n";
    chmod(helper.c_str(), 0755);
    EXPECT_EQ(0, InWorld([&](World&) {
                  HelperSystem system;
                  system.helper = helper;
                  system.engineStarts = 0;  // fails after the DNS: its undo runs the helper again
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  auto startsSoFar = [&] {
                      std::ifstream in(starts);
                      int n = 0;
                      for (std::string line; std::getline(in, line);) ++n;
                      return n;
                  };
                  for (int connect = 1; connect <= 2; ++connect) {
                      RunConnect(c);
                      Expect(system.Called("ResetTapAddress"), "the undo ran");
                      Expect(startsSoFar() == 2 * connect, "connect " + std::to_string(connect) + ": " +
                                                               std::to_string(startsSoFar()) +
                                                               " starts of the hung helper, not one in its "
                                                               "steps and one in its undo");
                  }
              }));
}

// The programs' end when the give-back hangs at a step, in a helper that
// never answers: at the hard deadline the guard's line names that step and
// its helper, and what stays; the status is a failed end's, though the
// window's own would be 0.
TEST(ConnectionController, TheEndsLineNamesTheGiveBackStepThatDidNotFinish) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses threads in a child forked from a threaded process";
#endif
    struct HungRevertSystem : FakeSystem {
        TapAddressReset ResetTapAddress(const OurTun& laid, const dnsconfig::Way& way) override {
            TapAddressReset r = FakeSystem::ResetTapAddress(laid, way);
            platform::RunProcess(helper, {"resolvectl", "revert", "orvex1"}, {}, nullptr, 60000);
            return r;
        }
        std::string helper;
    };
    TempFolder folder("hung-step");
    const std::string helper = folder.path() + "/resolvectl";
    std::ofstream(helper) << "#!/bin/sh\nexec sleep 600\n";
    chmod(helper.c_str(), 0755);
    EXPECT_EQ(0, InWorld([&](World&) {
                  // The guard ends the process it runs in: one of the world's own.
                  Ended ended = EndInChild(20, [&] {
                      HungRevertSystem system;
                      system.helper = helper;
                      system.dnsWay = {dnsconfig::Way::kResolvectl, "orvex1"};
                      RecordingView view;
                      CConnectionController c(&view, &system);
                      if (RunConnect(c) != CConnectionController::kConnected) _exit(100);
                      CEndGuard guard({&CConnectionController::GiveBackAtEnd, &CGiveBackRecord::LeftAtEnd,
                                       &CGiveBackRecord::UnfinishedAtEnd, nullptr, 0},
                                      50, 1500);
                      guard.Request();
                      for (;;) pause();
                  });
                  Expect(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1,
                         "status " + std::to_string(ended.status));
                  const std::string head =
                      "status: Ended at its deadline: the TUN's address and DNS (resolvectl revert) did not "
                      "finish; ";
                  const std::string tail = " not given back in time; the next start gives them back.\n";
                  // The guard's line is the last: the connect's own lines come first.
                  const size_t line = ended.said.rfind("status: ");
                  const std::string said = line == std::string::npos ? ended.said : ended.said.substr(line);
                  Expect(said.rfind(head, 0) == 0 && said.size() > head.size() + tail.size() &&
                             said.compare(said.size() - tail.size(), tail.size(), tail) == 0 &&
                             said.find("the TUN's address, the resolvectl settings of orvex1", head.size()) !=
                                 std::string::npos,
                         "the line: " + said);
              }));
}

}  // namespace
