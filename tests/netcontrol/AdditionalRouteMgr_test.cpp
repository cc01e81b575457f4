/*
 * Tests the table of additional routes. Add filters and de-duplicates address texts. Load reads
 * numbered ip/action pairs from additionalroute.ini, and Save writes the table back in key order
 * or deletes the file when the table is empty. Each test gets its own temporary program folder,
 * and TearDown destroys the singleton so no table carries into the next test.
 */
#include <gtest/gtest.h>

#include "NetcontrolTestSupport.h"
#include "foundation/Settings.h"
#include "netcontrol/AdditionalRouteMgr.h"

namespace {

class AdditionalRouteMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The app folder is set before the instance is taken, so the file the manager reads and
        // writes is the temporary one that File() names.
        SetAppFolder(folder_.wpath());
        mgr_ = CAdditionalRouteMgr::GetInstance();
    }
    void TearDown() override { CAdditionalRouteMgr::DestroyInstance(); }
    std::string File() const { return folder_.Config("additionalroute.ini"); }

    TempProgramFolder folder_;
    CAdditionalRouteMgr* mgr_ = nullptr;
};

TEST_F(AdditionalRouteMgrTest, AddRefusesLoopbackZeroFirstPartNamesAndDuplicates) {
    struct Case {
        const wchar_t* address;
        int action;
        bool kept;
    } cases[] = {
        {L"127.0.0.1", 0, false},    {L"127.5.5.5", 1, false}, {L"0.1.2.3", 0, false},
        {L"host.example", 0, false}, {L"", 0, false},          {L"1.2.3.4", 1, true},
        {L"1.2.3.4", 0, false},  // the first action stays
        {L"5.6.7.8", 7, true},
    };
    for (const Case& c : cases) mgr_->Add(c.address, c.action);
    CAdditionalRouteMgr::RouteTable expected{{L"1.2.3.4", 1}, {L"5.6.7.8", 7}};
    EXPECT_EQ(mgr_->GetRoutes(), expected);
    EXPECT_TRUE(mgr_->Exists(L"1.2.3.4"));
    EXPECT_FALSE(mgr_->Exists(L"01.2.3.4"));  // texts, not addresses, are compared
    mgr_->Remove(L"1.2.3.4");
    mgr_->Remove(L"9.9.9.9");
    EXPECT_EQ(mgr_->GetRoutes().size(), 1u);
}

TEST_F(AdditionalRouteMgrTest, LoadStopsAtTheFirstGapAndSkipsBadPairs) {
    WriteFile(File(),
              "[basic]\nip1=8.8.8.8\naction1=1\nip2=not-an-address\naction2=0\nip3=127.0.0.9\naction3=0\n"
              "ip4=9.9.9.9\naction4=7\nip6=1.1.1.1\naction6=0\n");
    // ip1 and ip4 are kept, ip2 (not an address) and ip3 (loopback) are skipped, and there is no
    // ip5, so reading stops there and ip6 is never seen; that makes 2.
    EXPECT_EQ(mgr_->Load(), 2);
    CAdditionalRouteMgr::RouteTable expected{{L"8.8.8.8", 1}, {L"9.9.9.9", 7}};
    EXPECT_EQ(mgr_->GetRoutes(), expected);
    EXPECT_EQ(mgr_->Load(), 2);  // a second load adds nothing new
}

TEST_F(AdditionalRouteMgrTest, SaveWritesInKeyOrderAndAnEmptyTableDeletesTheFile) {
    WriteFile(File(), "[basic]\nip1=9.9.9.9\naction1=0\n");
    mgr_->Load();
    mgr_->Add(L"10.0.0.1", 1);
    EXPECT_EQ(mgr_->Save(), 1);
    EXPECT_EQ(ReadFile(File()), "[basic]\nip1=10.0.0.1\naction1=1\nip2=9.9.9.9\naction2=0\n");
    // No ".new" file is left behind once the save has finished.
    EXPECT_FALSE(FileExists(File() + ".new"));

    // A fresh instance drops the in-memory table, so the next Load shows what actually reached the
    // disk.
    CAdditionalRouteMgr::DestroyInstance();
    mgr_ = CAdditionalRouteMgr::GetInstance();
    EXPECT_EQ(mgr_->Load(), 2);
    mgr_->Remove(L"10.0.0.1");
    mgr_->Remove(L"9.9.9.9");
    // Saving an empty table returns 0 and removes the file instead of writing an empty one.
    EXPECT_EQ(mgr_->Save(), 0);
    EXPECT_FALSE(FileExists(File()));
}

}  // namespace
