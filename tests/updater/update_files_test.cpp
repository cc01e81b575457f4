#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "UpdaterFixture.h"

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
};

TEST_F(UpdateFilesTest, CleanUpdationKeepsOnlyAVerifiedNewerInstaller) {
    const std::string installer = "installer bytes";
    const std::string md5 = Md5Hex(installer.data(), installer.size());
    std::string upper = md5;
    for (char& ch : upper) ch = char(toupper(ch));
    const std::string config = "[Basic]\nVersion=1.1\nFilename=Casswin-1.1.exe\nmd5=" + md5 + "\nLU=1\n";
    const std::set<std::string> others = {"old.exe", "a.b.EXE", ".exe", "..exe", "notes.txt", "dir.exe"};
    struct Case {
        const char* name;
        const char* host;
        std::string config;  // empty: no config.ini
        std::string installer;
        std::set<std::string> after;
        int ready;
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
    };
    for (const Case& c : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(module_ + "/update"))
            std::filesystem::remove_all(entry.path());
        for (const std::string& n : others) WriteFile(UpdatePath(n), "x");
        std::filesystem::remove(UpdatePath("dir.exe"));
        mkdir(UpdatePath("dir.exe").c_str(), 0700);
        WriteFile(UpdatePath("Casswin-1.1.exe"), c.installer);
        if (!c.config.empty()) WriteFile(UpdatePath("config.ini"), c.config);

        EXPECT_EQ(HasNewVersionReady(c.host), c.ready) << c.name;
        CleanUpdation(c.host);
        EXPECT_EQ(Listing(), c.after) << c.name;
        EXPECT_EQ(HasNewVersionReady(c.host), c.ready) << c.name;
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

}  // namespace
}  // namespace updater_test
