// The connection controller's driver actions against a recording system
// double: nothing installed while an adapter is known, our TUN created and
// found by a real install, and the box when the installer creates nothing.
#include <gtest/gtest.h>

#include "foundation/Settings.h"
#include "platform/desktop/MessageBoxSink.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"

namespace {

using namespace connection_controller_fixture;

TEST(ConnectionController, InstallDriver) {
    // With a TAP adapter known nothing is installed.
    EXPECT_EQ(0, InWorld([](World&) {
                  FakeSystem system;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  c.SetTapAdapterCount(1);
                  Expect(c.InstallDriver() == 1, "ok");
                  ExpectTexts(view.Status(), {"Installing driver...", "Ready!"}, "status");
                  Expect(!system.Called("InstallTapDriver"), "not installed");
              }));
    // Without one our TUN is created and found.
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  TempProgramFolder folder;
                  SetAppFolder(folder.wpath());
                  Expect(BuildLocalLink(), "link");
                  FakeSystem system;
                  system.realDriver = true;
                  RecordingView view;
                  CConnectionController c(&view, &system);
                  c.OnWorkerRun(CConnectionController::kActionReinstallDriver);
                  ExpectTexts(view.Status(),
                              {"UnInstalling old drivers...", "Ready!", "Installing driver...",
                               "Checking whether the driver is installed correctly...", "Ready!"},
                              "status");
                  Expect(CSettings::GetInstance().network.tap_connection_name == L"ORVEX 1", "name");
                  Expect(CSettings::GetInstance().network.tap_connection_guid == L"orvex1", "guid");
                  Expect(c.GetTapAdapterCount() == 1, "count");
                  return g_failures;
              }));
    // An installer that creates nothing ends in the box.
    EXPECT_EQ(0, RunInOwnNetNamespace([]() -> int {
                  g_failures = 0;
                  TempProgramFolder folder;
                  SetAppFolder(folder.wpath());
                  FakeSystem system;
                  RecordingView view;
                  platform::RecordingMessageBoxSink boxes;
                  platform::ScopedMessageBoxSink scope(&boxes);
                  CConnectionController c(&view, &system);
                  Expect(c.InstallDriver() == 0, "fails");
                  ExpectTexts(
                      view.Status(),
                      {"Installing driver...", "Checking whether the driver is installed correctly...",
                       "TUN virtual network interface driver install failed."},
                      "status");
                  Expect(boxes.Boxes().size() == 1, "box");
                  return g_failures;
              }));
}

}  // namespace
