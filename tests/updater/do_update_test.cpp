#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "UpdaterFixture.h"
#include "foundation/OpenUrl.h"
#include "platform/process/LiveChildren.h"
#include "tests/support/EndInChild.h"
#include "tests/support/ThreadThatEnds.h"

namespace updater_test {
namespace {

// The host window: counts notifications, records questions and answers
// them with a fixed button.
struct Host {
    std::atomic<int> sends{0};
    std::atomic<unsigned> lastMessage{0};
    int answer = CASSWIN_IDYES;
    std::function<void()> duringAsk;  // runs inside ask(), before the answer
    std::mutex mutex;
    std::vector<std::pair<std::wstring, unsigned>> questions;  // guarded by mutex

    CasswinHost Callbacks() {
        return {[](void* ctx, unsigned message) {
                    auto* h = static_cast<Host*>(ctx);
                    h->lastMessage = message;
                    ++h->sends;
                },
                [](void* ctx, const wchar_t* text, const wchar_t* title, unsigned type) {
                    auto* h = static_cast<Host*>(ctx);
                    std::lock_guard<std::mutex> lock(h->mutex);
                    EXPECT_EQ(std::wstring(title), L"Casswin");
                    h->questions.emplace_back(text, type);
                    if (h->duringAsk) h->duringAsk();
                    return h->answer;
                },
                this};
    }
};

// A stand-in for the desktop's URL launcher. Pages open as the desktop
// user, so it runs as nobody (its folder is open to all); it appends every
// address it gets to a log.
class PageLauncher {
public:
    PageLauncher() {
        char tmpl[] = "/tmp/lk-launcher-XXXXXX";
        folder_ = mkdtemp(tmpl);
        chmod(folder_.c_str(), 0777);
        log_ = folder_ + "/opened";
        const std::string launcher = folder_ + "/launcher";
        WriteFile(launcher, "#!/bin/sh\necho \"$1\" >> " + log_ + "\n");
        chmod(launcher.c_str(), 0755);
        SetUrlLauncher(launcher);
        setenv("SUDO_UID", "65534", 1);
    }
    ~PageLauncher() {
        unsetenv("SUDO_UID");
        SetUrlLauncher("/usr/bin/xdg-open");
        std::filesystem::remove_all(folder_);
    }
    // Every address opened so far, one a line, once `last` is among them
    // (or after ten seconds without it).
    std::string Opened(const std::string& last) const {
        std::string got;
        WaitFor([&] { return (got = ReadFile(log_)).find(last + "\n") != std::string::npos; }, 10);
        return got;
    }

private:
    std::string folder_, log_;
};

class DoUpdateTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        WriteFile(docroot_ + "/setup", Installer());
    }
    // A stand-in installer that records how many arguments it got and
    // which installer it is.
    std::string Installer(const std::string& which = "verified") const {
        return "#!/bin/sh\necho \"$#|" + which + "\" > " + module_ + "/started.tmp && mv " + module_ +
               "/started.tmp " + module_ + "/started\n";
    }
    // The folders of the library's own in update/ where downloads land
    // before they are checked.
    std::vector<std::string> DownloadFolders() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(module_ + "/update"))
            if (entry.path().filename().string().rfind(".download-", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    }
    ReplyData Offer(const std::string& source) const {
        ReplyData d;
        std::string setup = Installer();
        d.filemd5 = Md5Hex(setup.data(), setup.size());
        d.sources = {{"source0", Url(source)}};
        return d;
    }
    int Update(Host& host, const std::string& reply, const char* version = "1.0") {
        CasswinHost callbacks = host.Callbacks();
        return DoUpdate(Url("/files/" + reply).c_str(), version, &callbacks, 0x8001);
    }
    static bool DownloadEnded() {
        return WaitFor([] { return !casswin::IsDownloadRunning(); });
    }
    std::string Started() const {
        std::string got;
        WaitFor([&] { return !(got = ReadFile(module_ + "/started")).empty(); }, 10);
        return got;
    }
};

TEST_F(DoUpdateTest, DownloadVerifiesNotifiesOnceAndIsNotRepeated) {
    ServeData("reply", Offer("/files/setup"));
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1) << Status();
    ASSERT_TRUE(DownloadEnded());
    EXPECT_EQ(Status(), "[CasswinFunction] Download updation successful");
    EXPECT_EQ(host.sends, 1);
    EXPECT_EQ(host.lastMessage, 0x8001u);
    struct stat st;
    ASSERT_EQ(stat(UpdatePath("Casswin-2.0.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(HasNewVersionReady("1.0"), 1);
    EXPECT_NE(RequestLog().find("/files/reply?curversion=1.0\n"), std::string::npos);

    std::string config = ReadFile(UpdatePath("config.ini"));
    EXPECT_NE(config.find("Version=2.0\n"), std::string::npos);
    EXPECT_NE(config.find("Filename=Casswin-2.0.exe\n"), std::string::npos);
    EXPECT_NE(config.find("DescCount=2\nDesc0=line one\nDesc1=line two\n"), std::string::npos);

    wchar_t version[16], description[64];
    int force = -1, autoDownload = -1;
    GetNewVersionInfo(version, 16, nullptr, 0, nullptr, 0, description, 64, nullptr, 0, nullptr, 0, &force,
                      &autoDownload);
    EXPECT_EQ(std::wstring(version), L"2.0");
    EXPECT_EQ(std::wstring(description), L"line one\r\nline two");
    EXPECT_EQ(force, 0);
    EXPECT_EQ(autoDownload, 1);

    // Same version again: nothing downloads, nobody is told.
    CasswinHost callbacks = host.Callbacks();
    ASSERT_EQ(DoUpdate((Url("/files/reply") + "?channel=beta").c_str(), "1.0", &callbacks, 0x8001), 1);
    EXPECT_EQ(Status(), "[DoUpdate] New version already downloaded");
    EXPECT_FALSE(casswin::IsDownloadRunning());
    EXPECT_EQ(host.sends, 1);
    EXPECT_NE(RequestLog().find("/files/reply?channel=beta&curversion=1.0\n"), std::string::npos);
    EXPECT_EQ(RequestLog().find("/files/setup"), RequestLog().rfind("/files/setup")) << "one download";
}

TEST_F(DoUpdateTest, FailedDownloadsLeaveNoInstaller) {
    struct Case {
        const char* name;
        std::string source;
        std::string md5;  // empty: the right one
        const char* status;
    } cases[] = {
        {"wrong digest", "/files/setup", std::string(32, '0'),
         "[CasswinFunction] Setup file md5 check failed"},
        {"cut short", "/cut/setup", "", "[CasswinFunction] Download updation filed"},
        {"not found", "/files/nothing", "", "[CheckVersion] Download updation error: 404"},
    };
    for (const Case& c : cases) {
        ReplyData d = Offer(c.source);
        if (!c.md5.empty()) d.filemd5 = c.md5;
        ServeData("reply", d);
        Host host;
        ASSERT_EQ(Update(host, "reply"), 1) << c.name << ": " << Status();
        ASSERT_TRUE(DownloadEnded()) << c.name;
        EXPECT_EQ(Status(), c.status) << c.name;
        EXPECT_FALSE(Exists(UpdatePath("Casswin-2.0.exe"))) << c.name;
        EXPECT_TRUE(Exists(UpdatePath("config.ini"))) << c.name << ": kept for the next try";
        EXPECT_EQ(host.sends, 0) << c.name;
        EXPECT_EQ(HasNewVersionReady("1.0"), 0) << c.name;
        EXPECT_TRUE(DownloadFolders().empty()) << c.name;
    }

    // Nothing newer on offer: no file, no message.
    unlink(UpdatePath("config.ini").c_str());
    ServeData("same", Offer("/files/setup"));
    Host host;
    EXPECT_EQ(Update(host, "same", "2.0"), 0);
    EXPECT_EQ(Status(), "[CheckVersion] Need not update");
    EXPECT_FALSE(Exists(UpdatePath("config.ini")));
    EXPECT_EQ(host.sends, 0);
}

TEST_F(DoUpdateTest, SecondCallDuringADownloadTouchesNothingAndUnloadStopsIt) {
    ServeData("reply", Offer("/hold/setup"));
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    // The file appears with the first body bytes, in a folder of our own.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& folder : DownloadFolders())
            if (!ReadFile(folder + "/Casswin-2.0.exe").empty()) return true;
        return false;
    })) << "the first half never arrived";
    EXPECT_FALSE(Exists(UpdatePath("Casswin-2.0.exe"))) << "named only once checked";
    std::string config = ReadFile(UpdatePath("config.ini"));
    std::string log = RequestLog();

    ServeData("newer", ReplyData{});  // would offer 2.0 with another digest
    EXPECT_EQ(Update(host, "newer"), 1);
    EXPECT_EQ(Status(), "[DoUpdate] Casswin thread is running");
    EXPECT_EQ(ReadFile(UpdatePath("config.ini")), config);
    EXPECT_EQ(RequestLog(), log) << "no request made";

    auto start = std::chrono::steady_clock::now();
    casswin::DetachModule();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(casswin::IsDownloadRunning());
    EXPECT_FALSE(Exists(UpdatePath("Casswin-2.0.exe")));
    EXPECT_TRUE(DownloadFolders().empty());
    EXPECT_EQ(host.sends, 0);
}

TEST_F(DoUpdateTest, ManualUpdateNotifiesAtOnceAndOpensThePageOnYes) {
    if (geteuid() != 0) GTEST_SKIP() << "the page opens as another user";
    ReplyData d = Offer("/files/setup");
    d.casswin = "0";
    d.sources = {{"source0", "https://download.example/page?x=1"}};
    ServeData("reply", d);
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    EXPECT_EQ(Status(), "[DoUpdate] Need not casswin, open download url only");
    EXPECT_EQ(host.sends, 1);
    EXPECT_FALSE(casswin::IsDownloadRunning());

    PageLauncher launcher;
    EXPECT_EQ(InstallUpdation(nullptr, "1.0"), 1);  // DoUpdate's host answers
    EXPECT_EQ(Status(), "[InstallUpdation] Download url opened");
    EXPECT_EQ(launcher.Opened("https://download.example/page?x=1"), "https://download.example/page?x=1\n");
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_EQ(host.questions[0].first,
              L"New Version: 2.0\r\nPublish Date: 2026-12-01\r\nVersion Description:\r\nline one\r\nline "
              L"two\r\n\r\n"
              L"\r\nUpdate to new version now?");
    EXPECT_EQ(host.questions[0].second, CASSWIN_MB_YESNO);
}

TEST_F(DoUpdateTest, InstallUpdationStartsTheVerifiedInstallerOnlyWhenAgreed) {
    ServeData("reply", Offer("/files/setup"));
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    ASSERT_TRUE(DownloadEnded());
    ASSERT_EQ(host.sends, 1) << Status();

    host.answer = CASSWIN_IDNO;
    CasswinHost callbacks = host.Callbacks();
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] User reject to update or need not do updation");
    EXPECT_EQ(InstallUpdation(&callbacks, "2.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] Need not update");

    // A folder others may write into is no place to start a program from.
    chmod((module_ + "/update").c_str(), 0770);
    host.answer = CASSWIN_IDYES;
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] Update folder can not be trusted");
    chmod((module_ + "/update").c_str(), 0700);
    EXPECT_FALSE(Exists(module_ + "/started"));

    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 1);
    EXPECT_EQ(Status(), "[InstallUpdation] Setup executed");
    EXPECT_EQ(Started(), "0|verified\n");
    ASSERT_EQ(host.questions.size(), 2u);
    EXPECT_EQ(host.questions[1].second, CASSWIN_MB_YESNO);

    // Forced: a box with OK alone; declining (no ask at all) still counts.
    unlink((module_ + "/started").c_str());
    std::string config = ReadFile(UpdatePath("config.ini"));
    config.replace(config.find("FU=0"), 4, "FU=1");
    WriteFile(UpdatePath("config.ini"), config);
    CasswinHost silent{nullptr, nullptr, nullptr};
    EXPECT_EQ(InstallUpdation(&silent, "1.0"), 1);
    EXPECT_EQ(Status(), "[InstallUpdation] User reject to update");
    EXPECT_FALSE(Exists(module_ + "/started"));
    host.answer = CASSWIN_IDOK;
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 1);
    EXPECT_EQ(Started(), "0|verified\n");
    EXPECT_EQ(host.questions.back().second, CASSWIN_MB_OK);

    // A damaged installer is refused before anyone is asked.
    WriteFile(UpdatePath("Casswin-2.0.exe"), "#!/bin/sh\n");
    size_t asked = host.questions.size();
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] check setup file failed");
    EXPECT_EQ(host.questions.size(), asked);
    unlink(UpdatePath("Casswin-2.0.exe").c_str());
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] setup file not exists");
}

// The installer replaces the program, so it outlives both the thread that
// started it and the program's end: alive after that thread has ended, and
// not among the children an end that cannot wait kills.
TEST_F(DoUpdateTest, TheInstallerOutlivesItsStartingThreadAndTheEnd) {
    const std::string setup = "#!/bin/sh\necho $$ > " + module_ + "/started.tmp && mv " + module_ +
                              "/started.tmp " + module_ + "/started\nexec sleep 60\n";
    WriteFile(docroot_ + "/setup", setup);
    ReplyData offer;
    offer.filemd5 = Md5Hex(setup.data(), setup.size());
    offer.sources = {{"source0", Url("/files/setup")}};
    ServeData("reply", offer);
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    ASSERT_TRUE(DownloadEnded());
    CasswinHost callbacks = host.Callbacks();
    int installed = 0;
    ASSERT_TRUE(RunOnThreadThatEnds([&] { installed = InstallUpdation(&callbacks, "1.0"); }));
    ASSERT_EQ(installed, 1) << Status();
    const pid_t pid = pid_t(std::atol(Started().c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(GoneWithin(pid, 300)) << "the installer died with the thread that started it";
    platform::KillLiveChildren();
    EXPECT_FALSE(GoneWithin(pid, 300)) << "the installer was killed at the program's end";
    kill(pid, SIGKILL);
}

// The installer that runs is the one that was checked: not what took its
// name while the user was asked, not what a link in the update folder
// points at, and nothing from a folder that someone but root could change.
TEST_F(DoUpdateTest, OnlyTheCheckedInstallerRuns) {
    ServeData("reply", Offer("/files/setup"));
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    ASSERT_TRUE(DownloadEnded());
    ASSERT_EQ(host.sends, 1) << Status();
    const std::string setup = UpdatePath("Casswin-2.0.exe");
    const std::string started = module_ + "/started";
    CasswinHost callbacks = host.Callbacks();

    const std::string foreign = module_ + "/foreign";
    WriteFile(foreign, Installer("foreign"));
    chmod(foreign.c_str(), 0755);
    host.duringAsk = [&] { EXPECT_EQ(rename(foreign.c_str(), setup.c_str()), 0); };
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 1);
    EXPECT_EQ(Status(), "[InstallUpdation] Setup executed");
    EXPECT_EQ(Started(), "0|verified\n");
    host.duringAsk = nullptr;
    unlink(started.c_str());

    // A link to a file with the right digest: refused, its mode untouched.
    const std::string elsewhere = module_ + "/elsewhere";
    WriteFile(elsewhere, Installer());
    chmod(elsewhere.c_str(), 0644);
    unlink(setup.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), setup.c_str()), 0);
    EXPECT_EQ(HasNewVersionReady("1.0"), 0);
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0);
    EXPECT_EQ(Status(), "[InstallUpdation] check setup file failed");
    struct stat st;
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The real installer again, under folders that others could change.
    unlink(setup.c_str());
    WriteFile(setup, Installer());
    ASSERT_EQ(HasNewVersionReady("1.0"), 1);
    struct Folder {
        const char* what;
        std::function<void()> spoil, mend;
    } folders[] = {
        {"library folder writable by all", [&] { chmod(module_.c_str(), 0777); },
         [&] { chmod(module_.c_str(), 0755); }},
        {"library folder writable by its group", [&] { chmod(module_.c_str(), 0775); },
         [&] { chmod(module_.c_str(), 0755); }},
        {"update folder owned by another user",
         [&] { (void)!chown((module_ + "/update").c_str(), 65534, 0); },
         [&] { (void)!chown((module_ + "/update").c_str(), geteuid(), 0); }},
    };
    for (const Folder& f : folders) {
        if (geteuid() != 0 && std::string(f.what).find("another user") != std::string::npos) continue;
        f.spoil();
        EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0) << f.what;
        EXPECT_EQ(Status(), "[InstallUpdation] Update folder can not be trusted") << f.what;
        f.mend();
    }
    EXPECT_FALSE(Exists(started));
    // A sticky folder on the way (like /tmp) keeps our entries ours.
    chmod(module_.c_str(), 01777);
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 1);
    EXPECT_EQ(Started(), "0|verified\n");
    chmod(module_.c_str(), 0755);
}

// The record is read only from a folder that nobody but root (or we) can
// change, and never through a link: what another local user planted there
// is no update ready, and neither their text reaches the user's question
// nor their address the desktop user's browser.
TEST_F(DoUpdateTest, APlantedRecordIsNeitherReadyNorShownNorOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "the page opens as another user";
    const std::string update = module_ + "/update";
    const std::string elsewhere = module_ + "/elsewhere";
    const std::string installer = Installer();
    // A record of a verified installer that sends the user to a page.
    auto record = [&](const std::string& notes, const std::string& page) {
        return "[Basic]\nVersion=2.0\nReleaseTime=2026-12-01\nFilename=Casswin-2.0.exe\nmd5=" +
               Md5Hex(installer.data(), installer.size()) + "\nDownload=" + page +
               "\nFU=0\nLU=0\nDescCount=1\nDesc0=" + notes + "\n";
    };
    const std::string planted = record("Sign in again at once", "https://evil.example/phish");
    const char* untrusted = "[InstallUpdation] Update folder can not be trusted";
    const char* none = "[InstallUpdation] Config file not exists";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* status;
    } cases[] = {
        {"update writable by others",
         [&] {
             WriteFile(update + "/config.ini", planted);
             chmod(update.c_str(), 0777);
         },
         untrusted},
        {"library folder writable by others",
         [&] {
             WriteFile(update + "/config.ini", planted);
             chmod(module_.c_str(), 0777);
         },
         untrusted},
        {"update a link to another folder",
         [&] {
             mkdir(elsewhere.c_str(), 0700);
             WriteFile(elsewhere + "/Casswin-2.0.exe", installer);
             WriteFile(elsewhere + "/config.ini", planted);
             std::filesystem::remove_all(update);
             ASSERT_EQ(symlink(elsewhere.c_str(), update.c_str()), 0);
         },
         untrusted},
        {"config.ini a link to a file elsewhere",
         [&] {
             WriteFile(elsewhere, planted);
             ASSERT_EQ(symlink(elsewhere.c_str(), (update + "/config.ini").c_str()), 0);
         },
         none},
        {"config.ini writable by others",
         [&] {
             WriteFile(update + "/config.ini", planted);
             chmod((update + "/config.ini").c_str(), 0666);
         },
         none},
    };
    auto reset = [&] {
        chmod(module_.c_str(), 0755);
        std::filesystem::remove_all(update);
        std::filesystem::remove_all(elsewhere);
        mkdir(update.c_str(), 0700);
        WriteFile(update + "/Casswin-2.0.exe", installer);
    };
    PageLauncher launcher;
    for (const Case& c : cases) {
        reset();
        c.plant();
        EXPECT_EQ(HasNewVersionReady("1.0"), 0) << c.what;
        Host host;
        CasswinHost callbacks = host.Callbacks();
        EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 0) << c.what;
        EXPECT_EQ(Status(), c.status) << c.what;
        EXPECT_TRUE(host.questions.empty()) << c.what;
    }

    // Our own record in our own folder: ready, shown and opened. The page
    // opened last is the only one that was.
    reset();
    WriteFile(update + "/config.ini", record("notes", "https://download.example/page"));
    EXPECT_EQ(HasNewVersionReady("1.0"), 1);
    Host host;
    CasswinHost callbacks = host.Callbacks();
    EXPECT_EQ(InstallUpdation(&callbacks, "1.0"), 1);
    EXPECT_EQ(Status(), "[InstallUpdation] Download url opened");
    ASSERT_EQ(host.questions.size(), 1u);
    EXPECT_NE(host.questions[0].first.find(L"\r\nnotes\r\n"), std::wstring::npos);
    EXPECT_EQ(launcher.Opened("https://download.example/page"), "https://download.example/page\n");
}

// The download is written into a new file of a folder of our own: a link
// planted under the installer's name is replaced, never written through,
// and a folder that others could change gets neither record nor download.
TEST_F(DoUpdateTest, ADownloadNeverWritesThroughALink) {
    const std::string setup = UpdatePath("Casswin-2.0.exe");
    const std::string victim = module_ + "/victim";
    WriteFile(victim, "keep me");
    chmod(victim.c_str(), 0644);
    ServeData("reply", Offer("/slow/setup"));
    Host host;
    ASSERT_EQ(Update(host, "reply"), 1);
    // The body comes a second later; the link is in place long before.
    ASSERT_EQ(symlink(victim.c_str(), setup.c_str()), 0);
    ASSERT_TRUE(DownloadEnded());
    EXPECT_EQ(Status(), "[CasswinFunction] Download updation successful");
    EXPECT_EQ(ReadFile(victim), "keep me");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(lstat(setup.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(setup), Installer());
    EXPECT_TRUE(DownloadFolders().empty());

    unlink(setup.c_str());
    unlink(UpdatePath("config.ini").c_str());
    chmod(module_.c_str(), 0777);
    ServeData("reply", Offer("/files/setup"));
    EXPECT_EQ(Update(host, "reply"), 0);
    EXPECT_EQ(Status(), "[DoUpdate] Update folder can not be trusted");
    EXPECT_FALSE(casswin::IsDownloadRunning());
    chmod(module_.c_str(), 0755);
    EXPECT_FALSE(Exists(setup));
    EXPECT_FALSE(Exists(UpdatePath("config.ini")));
    EXPECT_TRUE(DownloadFolders().empty());
    EXPECT_EQ(host.sends, 1);
}

}  // namespace
}  // namespace updater_test
