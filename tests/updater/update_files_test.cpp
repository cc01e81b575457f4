#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>

#include "UpdaterFixture.h"
#include "tests/support/BoundedWait.h"
#include "updater/TrustedFolder.h"
#include "updater/UpdateRecord.h"

namespace updater_test {
namespace {

class UpdateFilesTest : public UpdaterTest {
protected:
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(module_ + "/update"))
            names.insert(entry.path().filename().string());
        return names;
    }
    // What `call` returns. A call still running after five seconds waits in
    // open() for a writer of the FIFO at `fifo`: that fails the test, and a
    // writer comes and goes so that the call ends.
    static int Unblocked(const std::string& fifo, const std::function<int()>& call, const char* what) {
        std::future<int> result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << what << ": still waiting after 5 s";
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            do {
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) close(fd);
                // Not the FIFO it waits on: nothing this test can end.
                if (std::chrono::steady_clock::now() > end)
                    bounded::EndWaiting(std::string(what) + " once a writer came", std::chrono::seconds(35));
            } while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        }
        return result.get();
    }
};

TEST_F(UpdateFilesTest, CleanUpdationKeepsOnlyAVerifiedNewerInstaller) {
    const std::string installer = "installer bytes";
    const std::string md5 = Md5Hex(installer.data(), installer.size());
    std::string upper = md5;
    for (char& ch : upper) ch = char(toupper(ch));
    const std::string config = "[Basic]\nVersion=1.1\nFilename=Casswin-1.1.exe\nmd5=" + md5 + "\nLU=1\n";
    const std::set<std::string> others = {"old.exe", "a.b.EXE", ".exe", "..exe", "notes.txt", "dir.exe"};
    // The record filled up with a comment to `size` bytes.
    auto padded = [&](size_t size) {
        return config + ";" + std::string(size - config.size() - 2, 'x') + "\n";
    };
    struct Case {
        const char* name;
        const char* host;
        std::string config;  // empty: no config.ini
        std::string installer;
        std::set<std::string> after;
        int ready;
        mode_t installerType = S_IFREG;  // a FIFO or a folder takes the installer's name
    } cases[] = {
        {"newer and verified",
         "1.0",
         config,
         installer,
         {"config.ini", "Casswin-1.1.exe", ".exe", "..exe", "notes.txt", "dir.exe"},
         1},
        {"host already there", "1.1", config, installer, {".exe", "..exe", "notes.txt", "dir.exe"}, 0},
        {"wrong digest", "1.0", config, "tampered", {".exe", "..exe", "notes.txt", "dir.exe"}, 0},
        {"no config", "1.0", "", installer, {".exe", "..exe", "notes.txt", "dir.exe"}, 0},
        {"upper-case digest",
         "1.0",
         "[Basic]\nVersion=1.1\nFilename=Casswin-1.1.exe\nmd5=" + upper + "\n",
         installer,
         {"config.ini", "Casswin-1.1.exe", ".exe", "..exe", "notes.txt", "dir.exe"},
         1},
        {"name leaves the folder",
         "1.0",
         "[Basic]\nVersion=1.1\nFilename=../Casswin-1.1.exe\nmd5=" + md5 + "\n",
         installer,
         {".exe", "..exe", "notes.txt", "dir.exe"},
         0},
        {"sha1 checked when 40 digits",
         "1.0",
         config + "sha1=" + std::string(40, 'a') + "\n",
         installer,
         {".exe", "..exe", "notes.txt", "dir.exe"},
         0},
        {"other sha1 text ignored",
         "1.0",
         config + "sha1=n/a\n",
         installer,
         {"config.ini", "Casswin-1.1.exe", ".exe", "..exe", "notes.txt", "dir.exe"},
         1},
        {"installer a FIFO", "1.0", config, "", {".exe", "..exe", "notes.txt", "dir.exe"}, 0, S_IFIFO},
        {"installer a folder",
         "1.0",
         config,
         "",
         {"Casswin-1.1.exe", ".exe", "..exe", "notes.txt", "dir.exe"},
         0,
         S_IFDIR},
        {"record at its size limit",
         "1.0",
         padded(casswin::kMaxRecordBytes),
         installer,
         {"config.ini", "Casswin-1.1.exe", ".exe", "..exe", "notes.txt", "dir.exe"},
         1},
        {"record over its size limit",
         "1.0",
         padded(casswin::kMaxRecordBytes + 1),
         installer,
         {".exe", "..exe", "notes.txt", "dir.exe"},
         0},
    };
    const std::string setup = UpdatePath("Casswin-1.1.exe");
    for (const Case& c : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(module_ + "/update"))
            std::filesystem::remove_all(entry.path());
        for (const std::string& n : others) WriteFile(UpdatePath(n), "x");
        std::filesystem::remove(UpdatePath("dir.exe"));
        mkdir(UpdatePath("dir.exe").c_str(), 0700);
        if (c.installerType == S_IFIFO)
            ASSERT_EQ(mkfifo(setup.c_str(), 0600), 0);
        else if (c.installerType == S_IFDIR)
            ASSERT_EQ(mkdir(setup.c_str(), 0700), 0);
        else
            WriteFile(setup, c.installer);
        if (!c.config.empty()) WriteFile(UpdatePath("config.ini"), c.config);

        auto ready = [&] { return HasNewVersionReady(c.host); };
        auto clean = [&] { return CleanUpdation(c.host); };
        EXPECT_EQ(Unblocked(setup, ready, c.name), c.ready) << c.name;
        Unblocked(setup, clean, c.name);
        EXPECT_EQ(Listing(), c.after) << c.name;
        EXPECT_EQ(Unblocked(setup, ready, c.name), c.ready) << c.name;
        if (c.ready) {
            EXPECT_EQ(Status(), "[DoUpdate] New version already downloaded");
        }
    }
}

TEST_F(UpdateFilesTest, RecordLoadsWithDefaultsAndStopsAtTheFirstMissingLine) {
    // No "FU": forced. "DescCount" promises more lines than there are.
    WriteFile(UpdatePath("config.ini"),
              "[Basic]\nVersion=1.1\nReleaseTime=today\nDownload=https://x.example/\nLU=0\nDescCount=4\n"
              "Desc0=first\nDesc1=\nDesc3=after the gap\n");
    CleanUpdation("1.0");
    wchar_t version[8], description[64], download[4];
    int force = -1, autoDownload = -1;
    GetNewVersionInfo(version, 8, download, 4, nullptr, 0, description, 64, nullptr, 0, nullptr, 0, &force,
                      &autoDownload);
    EXPECT_EQ(std::wstring(version), L"1.1");
    EXPECT_EQ(std::wstring(download), L"htt");
    EXPECT_EQ(std::wstring(description), L"first\r\n\r\n");
    EXPECT_EQ(force, 1);
    EXPECT_EQ(autoDownload, 0);
    EXPECT_FALSE(Exists(UpdatePath("config.ini"))) << "no installer: not a valid download";
}

// Root cleans and writes only a folder nobody else can change: not the
// target of a link planted as "update", nor a folder that others may write
// or that belongs to another user.
TEST_F(UpdateFilesTest, NothingOutsideATrustedUpdateFolderIsDeletedOrWritten) {
    const std::string update = module_ + "/update";
    const std::string elsewhere = module_ + "/elsewhere";
    const std::string stale = "[Basic]\nVersion=1.1\nFilename=Casswin-1.1.exe\nmd5=00\n";
    ReplyData manual;
    manual.casswin = "0";  // no download thread: the record is all DoUpdate writes
    ServeData("reply", manual);
    struct Case {
        const char* what;
        std::string folder;  // where the files lie
        std::function<void()> spoil;
        bool rootOnly;
    } cases[] = {
        {"update is a link", elsewhere,
         [&] {
             std::filesystem::remove_all(update);
             ASSERT_EQ(symlink(elsewhere.c_str(), update.c_str()), 0);
         },
         false},
        {"update writable by others", update, [&] { chmod(update.c_str(), 0777); }, false},
        {"update writable by its group", update, [&] { chmod(update.c_str(), 0770); }, false},
        {"update owned by another user", update, [&] { ASSERT_EQ(chown(update.c_str(), 65534, 65534), 0); },
         true},
    };
    for (const Case& c : cases) {
        if (c.rootOnly && geteuid() != 0) continue;
        std::filesystem::remove_all(update);
        std::filesystem::remove_all(elsewhere);
        mkdir(update.c_str(), 0700);
        mkdir(elsewhere.c_str(), 0700);
        WriteFile(c.folder + "/old.exe", "x");
        WriteFile(c.folder + "/config.ini", stale);
        mkdir((c.folder + "/.download-0123456789abcdef").c_str(), 0700);
        c.spoil();
        std::set<std::string> before;
        for (const auto& entry : std::filesystem::directory_iterator(c.folder))
            before.insert(entry.path().filename().string());

        CleanUpdation("1.0");
        EXPECT_EQ(DoUpdate(Url("/files/reply").c_str(), "1.0", nullptr, 0), 0) << c.what;
        std::set<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(c.folder))
            after.insert(entry.path().filename().string());
        EXPECT_EQ(after, before) << c.what;
        EXPECT_EQ(ReadFile(c.folder + "/config.ini"), stale) << c.what;
        unlink(update.c_str());
    }
}

// A download folder that a crash left behind goes with the next clean-up,
// whatever it holds; a link of that name goes without its target.
TEST_F(UpdateFilesTest, CleanUpdationRemovesDownloadFoldersACrashLeft) {
    const std::string left = UpdatePath(".download-00112233aabbccdd");
    mkdir(left.c_str(), 0700);
    WriteFile(left + "/Casswin-2.0.exe", "half an installer");
    mkdir((left + "/deeper").c_str(), 0700);
    WriteFile(left + "/deeper/x", "x");
    const std::string outside = module_ + "/outside";
    mkdir(outside.c_str(), 0700);
    WriteFile(outside + "/keep", "keep");
    ASSERT_EQ(symlink(outside.c_str(), UpdatePath(".download-link").c_str()), 0);
    WriteFile(UpdatePath("notes.txt"), "x");

    CleanUpdation("1.0");
    EXPECT_EQ(Listing(), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
}

// Nothing but a regular file of the update folder is opened: its type is
// learnt first. A FIFO's open is an action of its own: it lets a writer
// that waits in its open go on. The kernel reports every open of the FIFO
// to a watch on it.
TEST_F(UpdateFilesTest, AnEntryThatIsNoRegularFileIsNeverOpened) {
    const std::string record = UpdatePath("config.ini");
    ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, record.c_str(), IN_OPEN), 0);
    int folder = casswin::OpenTrustedFolder(module_ + "/update");
    ASSERT_GE(folder, 0);
    int error = 0;
    int fd = Unblocked(
        record,
        [&] {
            errno = 0;
            int got = casswin::OpenTrustedFile(folder, "config.ini");
            error = errno;
            return got;
        },
        "OpenTrustedFile");
    EXPECT_LT(fd, 0);
    EXPECT_NE(error, ENOENT);
    if (fd >= 0) close(fd);
    close(folder);
    alignas(inotify_event) char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the FIFO was opened";
    close(watch);
}

// The deployment file holds the reply's key and the CA that vouches for the
// server: root takes one named by the environment only from its own
// folders, else the library's own.
TEST_F(UpdateFilesTest, ADeploymentFileFromTheEnvironmentMustLieInRootsFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string user = module_ + "/user";
    mkdir(user.c_str(), 0755);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    WriteFile(user + "/deployment.ini", "[basic]\nupdate_key_prefix=Theirs\n");
    WriteFile(module_ + "/config/other.ini", "[basic]\nupdate_key_prefix=Root12\n");
    WriteFile(module_ + "/config/deployment.ini", "[basic]\nupdate_key_prefix=Own123\n");
    struct Unset {
        ~Unset() { unsetenv("LARKMOOR_DEPLOYMENT_FILE"); }
    } unset;
    const CDeployment& d = CDeployment::GetInstance();

    setenv("LARKMOOR_DEPLOYMENT_FILE", (user + "/deployment.ini").c_str(), 1);
    casswin::AttachModule(module_ + "/libcasswin.so", false);
    EXPECT_EQ(d.Get("update_key_prefix"), "Own123");
    setenv("LARKMOOR_DEPLOYMENT_FILE", (module_ + "/config/other.ini").c_str(), 1);
    casswin::AttachModule(module_ + "/libcasswin.so", false);
    EXPECT_EQ(d.Get("update_key_prefix"), "Root12");
}

}  // namespace
}  // namespace updater_test
