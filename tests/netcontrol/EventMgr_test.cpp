/*
 * Tests the CEventMgr singleton: its fixed event and action name tables, loading items from
 * event.ini in a temporary program folder, editing and saving them, and firing events against
 * running processes. Every test gets its instance from GetInstance and destroys it in TearDown, so
 * items and folder never carry over between tests. The process tests start renamed copies of
 * /bin/sleep as nobody or as root and set SUDO_UID so that nobody counts as the desktop user. In
 * every case shown, FireEvent returns 1 unless a notify box was shown, in which case it returns 0.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "NetcontrolTestSupport.h"
#include "netcontrol/EventMgr.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/ProcessList.h"

namespace {

// The same id that the setpriv call passes as --reuid and --regid, and that SetUp puts in
// SUDO_UID.
constexpr uid_t kNobody = 65534;

class EventMgrTest : public ::testing::Test {
protected:
    void SetUp() override { mgr_ = CEventMgr::GetInstance(); }
    // Destroying the singleton here makes the next GetInstance start with no items and no folder;
    // EditsAndSaveRoundTrip relies on that.
    void TearDown() override { CEventMgr::DestroyInstance(); }
    std::string File() const { return folder_.Config("event.ini"); }

    TempProgramFolder folder_;
    CEventMgr* mgr_ = nullptr;
};

TEST_F(EventMgrTest, TablesAndNames) {
    EXPECT_EQ(GetEventTypeCount(), 4);
    EXPECT_EQ(GetActionTypeCount(), 2);
    EXPECT_EQ(GetEventTypeName(2), L"Before DisConnect");
    EXPECT_EQ(GetActionTypeName(0), L"Terminatae process");
    EXPECT_EQ(GetEventTypeName(7), L"");
    EXPECT_EQ(GetActionTypeName(-1), L"");
}

// Traced: item 1 is kept, item 2 equals item 1 but for case and is dropped, item 3 has an
// unreadable id and item 4 an empty parameter, so both are skipped with a log line, item 5 is
// kept, item 6 has no param6 so reading stops and item 7 is never read, giving 2.
TEST_F(EventMgrTest, LoadStopsAtTheFirstIncompleteTripleSkipsBadOnesAndDropsCaseDuplicates) {
    WriteFile(File(),
              "[basic]\n"
              "eventtype1=0\nactiontype1=0\nparam1=App.exe\n"
              "eventtype2=0\nactiontype2=0\nparam2=APP.EXE\n"  // equal but for case
              "eventtype3=x\nactiontype3=1\nparam3=other\n"    // unreadable id
              "eventtype4=1\nactiontype4=1\nparam4=\n"         // empty parameter
              "eventtype5=3\nactiontype5=1\nparam5=tool\n"
              "eventtype6=2\nactiontype6=1\n"  // no param6: the list ends
              "eventtype7=2\nactiontype7=1\nparam7=late\n");
    // Owner-only write permission, because a file that others can write is not loaded.
    chmod(File().c_str(), 0600);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mgr_->Load(folder_.wpath().c_str()), 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("item 3 skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("item 4 skipped"), std::string::npos) << log;
    std::vector<CEventItem> items = mgr_->GetEvents();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].param, L"App.exe");
    EXPECT_EQ(items[1].eventType, 3);
    // A second load of the same file still reports 2, not 4, because duplicates are dropped.
    EXPECT_EQ(mgr_->Load(folder_.wpath().c_str()), 2);  // loading again duplicates nothing
    EXPECT_EQ(mgr_->Load(nullptr), 0);
}

TEST_F(EventMgrTest, FileThatOthersCouldWriteIsNotLoaded) {
    WriteFile(File(), "[basic]\neventtype1=0\nactiontype1=0\nparam1=App.exe\n");
    struct {
        mode_t mode;
        uid_t owner;
        int items;
    } cases[] = {{0600, 0, 1}, {0644, 0, 1}, {0666, 0, 0}, {0620, 0, 0}, {0600, kNobody, 0}};
    for (const auto& c : cases) {
        // A fresh instance per case keeps items from an earlier case out of the count.
        CEventMgr::DestroyInstance();
        mgr_ = CEventMgr::GetInstance();
        ASSERT_EQ(chown(File().c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(File().c_str(), c.mode), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mgr_->Load(folder_.wpath().c_str()), c.items) << std::oct << c.mode << " owner " << c.owner;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(EventMgrTest, EditsAndSaveRoundTrip) {
    mgr_->Save();  // no folder yet: nothing written
    EXPECT_FALSE(FileExists(File()));
    mgr_->Load(folder_.wpath().c_str());
    mgr_->AddEvent(0, 1, L"a.exe");
    mgr_->AddEvent(0, 1, L"A.EXE");
    mgr_->AddEvent(3, 0, L"b");
    // Event 9 and action 9 are outside both tables, yet AddEvent still stores the item.
    mgr_->AddEvent(9, 9, L"c");  // ids are not checked
    EXPECT_TRUE(mgr_->Exists(0, 1, L"a.Exe"));
    EXPECT_FALSE(mgr_->Exists(0, 0, L"a.exe"));
    // Removal ignores case, so this removes the "c" item.
    mgr_->RemoveEvent(9, 9, L"C");
    mgr_->RemoveEvent(1, 1, L"a.exe");  // none equal: nothing
    mgr_->Save();
    // Only two items remain, numbered from 1 in the order they were added, because A.EXE was
    // dropped as a case duplicate of a.exe.
    EXPECT_EQ(ReadFile(File()),
              "[basic]\neventtype1=0\nactiontype1=1\nparam1=a.exe\neventtype2=3\nactiontype2=0\nparam2=b\n");
    CEventMgr::DestroyInstance();
    mgr_ = CEventMgr::GetInstance();
    EXPECT_EQ(mgr_->Load(folder_.wpath().c_str()), 2);
    mgr_->RemoveEvent(0, 1, L"a.exe");
    mgr_->RemoveEvent(3, 0, L"b");
    mgr_->Save();
    // Saving an empty list removes the file instead of writing an empty section.
    EXPECT_FALSE(FileExists(File()));
}

// Copies of /bin/sleep under names of their own, run as nobody (through
// setpriv, which execs the copy) or as root; the desktop user is nobody.
class EventProcessTest : public EventMgrTest {
protected:
    void SetUp() override {
        EventMgrTest::SetUp();
        // Lets nobody reach and exec the copies inside the test folder.
        chmod(folder_.path().c_str(), 0755);
        setenv("SUDO_UID", std::to_string(kNobody).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SUDO_UID");
        // Stops each child still listed, including one that a test expected to end.
        for (pid_t pid : children_) platform::StopChild(pid, 100);
        EventMgrTest::TearDown();
    }
    // A new copy's name.
    std::string MakeCopy() {
        // The process id and counter make the name unique, so a name match can only find this
        // test's processes.
        std::string name = "lk-evt-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
        std::filesystem::copy_file("/bin/sleep", folder_.path() + "/" + name);
        chmod((folder_.path() + "/" + name).c_str(), 0755);
        return name;
    }
    pid_t Start(const std::string& name, bool asNobody) {
        std::string exe = folder_.path() + "/" + name;
        pid_t pid = asNobody ? platform::SpawnProcess(
                                   "/usr/bin/setpriv",
                                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "60"})
                             : platform::SpawnProcess(exe, {exe, "60"});
        EXPECT_GT(pid, 0);
        children_.push_back(pid);
        // Polls for up to 500 × 10 ms = 5 s until the exec shows the copy's own name, because
        // under setpriv the process first runs as setpriv.
        for (int i = 0; i < 500 && platform::ProcessExecutableName(pid) != name; ++i) usleep(10000);
        EXPECT_EQ(platform::ProcessExecutableName(pid), name);
        return pid;
    }

    static inline int counter_ = 0;
    std::vector<pid_t> children_;
};

TEST_F(EventProcessTest, TerminateEndsOnlyTheDesktopUsersProcess) {
    std::string name = MakeCopy();
    pid_t nobodys = Start(name, true);
    pid_t roots = Start(name, false);
    std::wstring upper = Utf8ToWideString(name);
    for (auto& c : upper) c = towupper(c);
    // The upper-cased parameter shows that matching a process name ignores case.
    mgr_->AddEvent(2, CEventItem::kTerminate, upper);
    mgr_->AddEvent(3, CEventItem::kTerminate, L"not-running-anywhere");
    // Nothing runs under that name: the call returns 1 and kills nothing.
    EXPECT_EQ(mgr_->FireEvent(3), 1);
    EXPECT_TRUE(platform::IsChildRunning(nobodys));
    EXPECT_EQ(mgr_->FireEvent(2), 1);
    int status = 0;
    ASSERT_TRUE(platform::WaitProcess(nobodys, 5000, &status));
    // This process has been reaped and its pid may be reused, so TearDown must not stop it.
    children_.erase(std::find(children_.begin(), children_.end(), nobodys));  // reaped: its pid is free
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(platform::IsChildRunning(roots));
}

TEST_F(EventProcessTest, NotifyShowsOneBoxPerItemInTurnAndReturnsZero) {
    platform::RecordingMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    std::string first = MakeCopy(), second = MakeCopy(), rootOnly = MakeCopy();
    Start(first, true);
    Start(second, true);
    pid_t roots = Start(rootOnly, false);
    mgr_->AddEvent(0, CEventItem::kNotify, Utf8ToWideString(first));
    mgr_->AddEvent(0, CEventItem::kNotify, Utf8ToWideString(rootOnly));  // not the desktop user's
    mgr_->AddEvent(0, CEventItem::kTerminate, L"not-running-anywhere");
    // Action 5 is neither kNotify nor kTerminate.
    mgr_->AddEvent(0, 5, Utf8ToWideString(first));  // unknown action: does nothing
    mgr_->AddEvent(0, CEventItem::kNotify, Utf8ToWideString(second));
    mgr_->AddEvent(1, CEventItem::kNotify, Utf8ToWideString(rootOnly));
    // Event 1 names only root's process, so no box appears and the call returns 1.
    EXPECT_EQ(mgr_->FireEvent(1), 1);
    EXPECT_TRUE(sink.Boxes().empty());
    // Boxes follow the order of the items; the root-owned name, the missing process and the
    // unknown action add none.
    EXPECT_EQ(mgr_->FireEvent(0), 0);
    ASSERT_EQ(sink.Boxes().size(), 2u);
    EXPECT_EQ(sink.Boxes()[0].text, L"Please close this process: " + Utf8ToWideString(first));
    EXPECT_EQ(sink.Boxes()[1].text, L"Please close this process: " + Utf8ToWideString(second));
    EXPECT_EQ(sink.Boxes()[0].caption, L"Larkmoor");
    EXPECT_EQ(sink.Boxes()[0].type, platform::MB_OK);
    EXPECT_TRUE(platform::IsChildRunning(roots));
}

// The dialog edits while the worker fires: clean under the thread sanitizer.
TEST_F(EventMgrTest, EditsWhileEventsFire) {
    platform::RecordingMessageBoxSink sink;
    platform::ScopedMessageBoxSink scoped(&sink);
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        for (int i = 0; i < 200; ++i) {
            // No process runs under any lk-none-* name, so every fire returns 1 and shows no box.
            std::wstring param = L"lk-none-" + std::to_wstring(i % 7);
            mgr_->AddEvent(i % 4, CEventItem::kNotify, param);
            mgr_->Exists(i % 4, CEventItem::kNotify, param);
            // Removes every third item, so the list both grows and shrinks while events fire.
            if (i % 3 == 0) mgr_->RemoveEvent(i % 4, CEventItem::kNotify, param);
            mgr_->GetEvents();
        }
        stop = true;
    });
    int fired = 0;
    // Keeps firing from the main thread until the editor thread finishes its 200 rounds.
    while (!stop) {
        EXPECT_EQ(mgr_->FireEvent(fired % 4), 1);
        ++fired;
    }
    editor.join();
    EXPECT_TRUE(sink.Boxes().empty());
}

}  // namespace
