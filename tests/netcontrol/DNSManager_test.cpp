/*
 * Tests the DNS manager singleton in four ways: the fixed preset table looked up by id, choosing a
 * current preset and repairing ids outside the table, saving and loading its settings file, and
 * what a connect writes into the resolver file for each kind of preset. Own servers are set
 * through SetOwnDNSServers and read back through the static GetOwnDNSPreset, apart from the
 * instance. So the fixture clears them and destroys the singleton around every test, keeping one
 * test's servers and choice out of the next.
 */
#include <gtest/gtest.h>

#include "NetcontrolTestSupport.h"
#include "foundation/Deployment.h"
#include "netcontrol/DNSManager.h"
#include "platform/desktop/MessageBoxSink.h"
#include "tests/netcontrol/ConnectionControllerFixture.h"

namespace {

class DNSManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = CDNSManager::GetInstance();
        SetOwnDNSServers(L"", L"");
    }
    void TearDown() override {
        CDNSManager::DestroyInstance();
        SetOwnDNSServers(L"", L"");
    }
    // The settings file inside the temporary folder's config directory; LoadAndSave compares its
    // exact text and writes sparse versions of it.
    std::string File() const { return folder_.Config("dns.ini"); }

    TempProgramFolder folder_;
    CDNSManager* mgr_ = nullptr;
};

TEST_F(DNSManagerTest, PresetsAreFoundByIdInOrder) {
    const int count = CDNSManager::GetPresetCount();
    ASSERT_GT(count, 2);
    // Ids must run 0..count-1 in table order, each found by FindPreset and each followed by the
    // next id through GetPresetAfter.
    for (int id = 0; id < count; ++id) {
        ASSERT_NE(CDNSManager::FindPreset(id), nullptr) << id;
        EXPECT_EQ(CDNSManager::FindPreset(id)->id, id);
        const DnsPresetRecord* next = CDNSManager::GetPresetAfter(id);
        // The last preset has no successor, so a null result is compared as count: with count 3,
        // id 2 gives null, read as 3, which equals 2 + 1.
        EXPECT_EQ(next ? next->id : count, id + 1);
    }
    EXPECT_EQ(CDNSManager::FindPreset(count), nullptr);
    EXPECT_EQ(CDNSManager::FindPreset(-1), nullptr);
    EXPECT_TRUE(CDNSManager::FindPreset(0)->IsSmartDns());
    // Preset 1 holds the user's own servers; the later tests write them only through it.
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->id, 1);
}

TEST_F(DNSManagerTest, ChoiceAndRepairs) {
    EXPECT_TRUE(mgr_->IsSmartDNS());
    // 38 has no preset, and the current choice ends at 0, smart DNS.
    mgr_->SetCurrentDNS(38, L"", L"");
    EXPECT_EQ(mgr_->CurrentDNS, 0);
    mgr_->SetCurrentDNS(3, L"1.1.1.1", L"");  // servers only for preset 1
    EXPECT_EQ(mgr_->GetCurrentDNS()->id, 3);
    // Servers passed with any preset but 1 are not stored as own servers.
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"");
    // Own servers are kept only as dotted IPv4 text: they end up in adapter commands.
    struct {
        const wchar_t* primary;
        const wchar_t* secondary;
        const wchar_t* keptPrimary;
        const wchar_t* keptSecondary;
    } own[] = {{L"9.9.9.9", L"149.112.112.112", L"9.9.9.9", L"149.112.112.112"},
               {L"9.9.9.9 name=x", L"1.1", L"", L""},
               {L"", L"8.8.4.4", L"", L"8.8.4.4"}};
    // Each text is checked on its own: a rejected primary is stored empty while a valid secondary
    // is still kept, as the third row shows.
    for (const auto& c : own) {
        mgr_->SetCurrentDNS(1, c.primary, c.secondary);
        EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, c.keptPrimary);
        EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, c.keptSecondary);
    }
    // A direct write skips SetCurrentDNS's checks, so the lookup fails and the manager no longer
    // reports smart DNS.
    mgr_->CurrentDNS = 99;
    EXPECT_EQ(mgr_->GetCurrentDNS(), nullptr);
    EXPECT_FALSE(mgr_->IsSmartDNS());
    mgr_->EnsureValidCurrentDNS();
    // The repair goes to preset 1, the own servers, not to 0.
    EXPECT_EQ(mgr_->CurrentDNS, 1);
    mgr_->DefaultDNSForSmart = 40;
    mgr_->NativeDNSForSmart = -3;
    // Out-of-range smart ids fall back to 3 and 13, the same values the default save writes.
    EXPECT_EQ(mgr_->GetDefaultSmartDNS()->id, 3);
    EXPECT_EQ(mgr_->GetNativeSmartDNS()->id, 13);
}

TEST_F(DNSManagerTest, LoadAndSave) {
    // Without a data path there is no file to read.
    EXPECT_FALSE(mgr_->Load());  // no folder
    mgr_->SetDataPath(nullptr);
    mgr_->SetDataPath(folder_.wpath().c_str());
    EXPECT_FALSE(mgr_->Load());  // no file
    mgr_->Save();
    // The first save with no loaded file writes every default, names included, in this key order.
    EXPECT_EQ(ReadFile(File()),
              "[basic]\nCurrentDNS=0\nProxifyCurrentDNS=1\nDNSName=Smart DNS\nOwnPrimary=\nOwnSecondary=\n"
              "DefaultDNSForSmart=3\nDefaultDNSNameForSmart=Google DNS\nProxifyDefaultSmartDNS=1\n"
              "NativeDNSForSmart=13\nNativeDNSNameForSmart=114 DNS(China)\nProxifyNativeSmartDNS=0\n"
              "CurrentForwardZoneTemplateFile=template.china-list.conf\n");

    // A sparse file: missing ids and names stay, missing flags read 1, the
    // own servers are always replaced.
    mgr_->SetCurrentDNS(1, L"4.4.4.4", L"5.5.5.5");
    // The file gives only CurrentDNS, its proxify flag and a secondary own server.
    WriteFile(File(), "[basic]\nCurrentDNS=99\nProxifyCurrentDNS=0\nOwnSecondary=8.8.4.4\n");
    ASSERT_TRUE(mgr_->Load());
    EXPECT_EQ(mgr_->CurrentDNS, 99);
    EXPECT_EQ(mgr_->ProxifyCurrentDNS, 0);
    // A missing flag reads 1, even though the default save writes 0 for this one.
    EXPECT_EQ(mgr_->ProxifyNativeSmartDNS, 1);
    EXPECT_EQ(mgr_->DefaultDNSForSmart, 3);
    EXPECT_EQ(mgr_->DNSName, L"Smart DNS");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, L"8.8.4.4");

    // Round trip of every value through a fresh manager.
    mgr_->CurrentDNS = 1;
    mgr_->DNSName = L"mine";
    mgr_->SetCurrentDNS(1, L"10.0.0.53", L"10.0.0.54");
    mgr_->DefaultDNSForSmart = 9;
    mgr_->DefaultDNSNameForSmart = L"Level3 DNS";
    mgr_->ProxifyDefaultSmartDNS = 0;
    mgr_->NativeDNSForSmart = 14;
    mgr_->NativeDNSNameForSmart = L"AliDNS(China)";
    mgr_->ProxifyNativeSmartDNS = 0;
    mgr_->CurrentForwardZoneTemplateFile = L"other.conf";
    mgr_->Save();
    // Dropping the instance and the own servers means the fresh manager can only get these values
    // from the file.
    CDNSManager::DestroyInstance();
    SetOwnDNSServers(L"", L"");
    CDNSManager* fresh = CDNSManager::GetInstance();
    fresh->SetDataPath(folder_.wpath().c_str());
    ASSERT_TRUE(fresh->Load());
    EXPECT_EQ(fresh->CurrentDNS, 1);
    EXPECT_EQ(fresh->ProxifyCurrentDNS, 0);
    EXPECT_EQ(fresh->DNSName, L"mine");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->primary, L"10.0.0.53");
    EXPECT_EQ(CDNSManager::GetOwnDNSPreset()->secondary, L"10.0.0.54");
    EXPECT_EQ(fresh->DefaultDNSForSmart, 9);
    EXPECT_EQ(fresh->DefaultDNSNameForSmart, L"Level3 DNS");
    EXPECT_EQ(fresh->ProxifyDefaultSmartDNS, 0);
    EXPECT_EQ(fresh->NativeDNSForSmart, 14);
    EXPECT_EQ(fresh->NativeDNSNameForSmart, L"AliDNS(China)");
    EXPECT_EQ(fresh->ProxifyNativeSmartDNS, 0);
    EXPECT_EQ(fresh->CurrentForwardZoneTemplateFile, L"other.conf");
}

// What a chosen preset makes a connect lay: its servers on the TUN, in the
// world's resolver file; the user's own servers, or nothing of ours where
// they are not addresses; smart DNS started and the TUN pointed at its
// resolver on the loopback.
TEST(DnsPresets, TheChosenPresetIsWhatTheConnectGivesTheTun) {
    using namespace connection_controller_fixture;
    // The resolver file before connecting; a connect that lays servers must remove this line.
    const std::string kBefore = "nameserver 192.0.2.53\n";
    struct Row {
        const char* name;
        int preset;
        const wchar_t* ownPrimary;
        const wchar_t* ownSecondary;
        std::vector<std::string> servers;  // empty: the resolver file as it was
        bool smartDns;
    };
    const Row rows[] = {
        {"a preset's two servers", 3, L"", L"", {"8.8.8.8", "8.8.4.4"}, false},
        {"a preset with one server", 15, L"", L"", {"180.76.76.76"}, false},
        {"own servers", 1, L"9.9.9.9", L"149.112.112.112", {"9.9.9.9", "149.112.112.112"}, false},
        {"own texts that are no addresses", 1, L"9.9.9.9 name=x", L"1.1", {}, false},
        {"smart DNS", 0, L"", L"", {"127.0.0.1"}, true},
    };
    for (const Row& row : rows) {
        // Each row runs in its own world, so one row's resolver file and manager state cannot
        // reach the next.
        EXPECT_EQ(0, InWorld([&](World&) {
                      FakeSystem system;
                      system.realTun = true;
                      RecordingView view;
                      platform::RecordingMessageBoxSink boxes;
                      platform::ScopedMessageBoxSink scope(&boxes);
                      const std::string resolver = CDeployment::GetInstance().Get("resolv_conf");
                      WriteFile(resolver, kBefore);
                      // The choice is made before the controller exists, so the connect reads it.
                      CDNSManager::GetInstance()->SetCurrentDNS(row.preset, row.ownPrimary, row.ownSecondary);
                      CConnectionController c(&view, &system);
                      Expect(RunConnect(c) == CConnectionController::kConnected, "connected");
                      Expect(system.Called("StartSmartDns") == row.smartDns, "smart DNS started");
                      const std::string laid = ReadFile(resolver);
                      if (row.servers.empty()) {
                          Expect(laid == kBefore, "the resolver file as it was: " + laid);
                      } else {
                          std::string want;
                          for (const std::string& server : row.servers) want += "nameserver " + server + "\n";
                          // The wanted lines must appear together and in row order, so a swapped
                          // primary and secondary fails.
                          Expect(laid.find(want) != std::string::npos &&
                                     laid.find("192.0.2.53") == std::string::npos,
                                 "the resolver file: " + laid);
                      }
                      // Disconnecting ends each row's connection before its world is left.
                      c.OnWorkerRun(CConnectionController::kActionDisconnect);
                  }))
            << row.name;
    }
}

}  // namespace
