/*
 * Tests CIni reads and writes against a per-test temporary file, the registry emulation and the
 * autostart entry writer. Reads follow profile rules: section and key names match without regard
 * to case, values are trimmed and unquoted, and numbers parse leniently with defaults. Writes
 * update a key in place, append new keys and sections, and refuse text that would change the
 * file's structure. The registry and autostart tests redirect their stores into the test folder
 * before calling and reset them afterward where needed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/Ini.h"
#include "foundation/InstallProfile.h"
#include "foundation/Registry.h"
#include "foundation/TextHelpers.h"
#include "platform/files/PrivateProfile.h"
#include "platform/files/RegistryStore.h"
#include "platform/files/XdgAutostart.h"

namespace {

// Each test gets a fresh folder, and ini_ points at test.ini there, which exists only once a test
// stores or writes it.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lk-ini-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/test.ini";
        ini_.SetPathName(Utf8ToWideString(path_).c_str());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Binary mode keeps "\r\n" and other bytes exactly as given.
    void Store(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Load() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, path_;
    CIni ini_;
};

TEST_F(IniTest, ReadsWithProfileRules) {
    Store(
        "; comment\n[Basic]\n  Name  =  \"quoted value\"  \r\nempty=\nnum = 12abc\nneg=-1\nhex=ff\n"
        "big=99999999999\n[other]\nname=else\n");
    EXPECT_TRUE(ini_.IsSectionExist(L"basic"));
    EXPECT_FALSE(ini_.IsSectionExist(L"missing"));
    EXPECT_FALSE(ini_.IsSectionExist(nullptr));
    // The arguments are default, key, section; "NAME" and "basic" match "Name" in [Basic], and the
    // spaces and quotes around the value are stripped.
    EXPECT_EQ(ini_.GetWString(L"d", L"NAME", L"basic"), L"quoted value");
    EXPECT_EQ(ini_.GetWString(L"d", L"name", L"other"), L"else");
    EXPECT_EQ(ini_.GetWString(L"d", L"absent", L"basic"), L"d");
    EXPECT_TRUE(ini_.IsKeyExist(L"basic", L"empty"));
    EXPECT_FALSE(ini_.IsKeyExist(L"basic", L"absent"));

    struct {
        const wchar_t* key;
        int radix;
        uint32_t want;
    } uints[] = {
        {L"num", 10, 12},    {L"neg", 10, 4294967295u}, {L"hex", 16, 255}, {L"empty", 10, 77},
        {L"absent", 10, 77}, {L"big", 10, 4294967295u},  // clamps as a 32-bit strtoul does
    };
    for (auto& c : uints)
        EXPECT_EQ(ini_.GetUInt(L"basic", c.key, 77, c.radix), c.want) << WideToUtf8String(c.key);
    // A null section gives the default even though a num key exists.
    EXPECT_EQ(ini_.GetUInt(nullptr, L"num", 77), 77u);

    // With a null default, an absent key gives a new empty string, which the caller frees with
    // delete[].
    wchar_t* s = ini_.GetString(L"basic", L"absent", nullptr);
    EXPECT_STREQ(s, L"");
    delete[] s;
}

TEST_F(IniTest, GetBoolTable) {
    Store("[b]\nk1=YES\nk2=True\nk3=2\nk4=no\nk5=false\nk6=0\nk7=\n");
    struct {
        const wchar_t* key;
        int want;
    } cases[] = {{L"k1", 1}, {L"k2", 1}, {L"k3", 1}, {L"k4", 0},
                 {L"k5", 0}, {L"k6", 0}, {L"k7", 5}, {L"k8", 5}};
    for (auto& c : cases) EXPECT_EQ(ini_.GetBool(L"b", c.key, 5), c.want) << WideToUtf8String(c.key);
}

TEST_F(IniTest, WritesFormatsAndUpdatesInPlace) {
    Store("# keep me\n[basic]\na=1\n\n[next]\nz=9\n");
    // Radix 16 writes uppercase digits, -1 in radix 10 keeps its sign while the unsigned write
    // gives 4294967295, 5 in radix 2 is 101 and 8 in radix 8 is 10.
    EXPECT_TRUE(ini_.WriteInt(L"basic", L"hex", 255, 16));
    EXPECT_TRUE(ini_.WriteInt(L"basic", L"dec", -1, 10));
    EXPECT_TRUE(ini_.WriteUInt(L"basic", L"udec", uint32_t(-1), 10));
    EXPECT_TRUE(ini_.WriteInt(L"basic", L"bin5", 5, 2));
    EXPECT_TRUE(ini_.WriteInt(L"basic", L"bin0", 0, 2));
    EXPECT_TRUE(ini_.WriteInt(L"basic", L"oct", 8, 8));
    // WriteBool stores 7 as 1 and replaces both the old key's name and value, so "a=1" becomes
    // "A=1".
    EXPECT_TRUE(ini_.WriteBool(L"BASIC", L"A", 7));  // same key, other case: in place
    EXPECT_TRUE(ini_.WriteString(L"new", L"k", L"added"));
    // New keys are added after the last key of their section, before the blank line, and a new
    // section goes at the end of the file.
    EXPECT_EQ(Load(),
              "# keep me\n[basic]\nA=1\nhex=FF\ndec=-1\nudec=4294967295\nbin5=101\nbin0=0\noct=10\n\n"
              "[next]\nz=9\n[added]\nk=new\n");

    // Text that would change the file's structure is refused.
    EXPECT_FALSE(ini_.WriteString(L"a\nb=c", L"k", L"basic"));
    EXPECT_FALSE(ini_.WriteString(L"v", L"k=x", L"basic"));
    EXPECT_FALSE(ini_.WriteString(L"v", L"k", L"x]y"));
    EXPECT_FALSE(ini_.WriteString(L"v", L"k\r", L"basic"));
    // None of the refused writes created the key.
    EXPECT_EQ(ini_.GetWString(L"", L"k", L"basic"), L"");
}

TEST_F(IniTest, LongValuesAndNewFileMode) {
    std::wstring longValue(600, L'v');
    EXPECT_TRUE(ini_.WriteString(longValue.c_str(), L"long", L"basic"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // A file made by a write is created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    wchar_t* whole = ini_.GetString(L"basic", L"long", L"");
    EXPECT_EQ(std::wstring(whole), longValue);
    delete[] whole;
    std::wstring huge(2000, L'h');
    ini_.WriteString(huge.c_str(), L"long", L"basic");
    wchar_t buffer[1024];
    // For a 2000-character value, the call returns the buffer size and stores 1023 characters plus
    // the terminator.
    EXPECT_EQ(ini_.GetStringInto(L"", L"long", L"basic", buffer, 1024), 1024);
    EXPECT_EQ(std::wstring(buffer), std::wstring(1023, L'h'));
    wchar_t small[8];
    // An absent key with an empty default gives 0 and an empty string.
    EXPECT_EQ(ini_.GetStringInto(L"", L"missing", L"basic", small, 8), 0);
    EXPECT_STREQ(small, L"");

    CIniVeskLab lab(L"/opt/app", L"rules.ini");
    // The path is root + "/config/" + name, and a null root gives an empty path.
    EXPECT_EQ(lab.GetPathName(), L"/opt/app/config/rules.ini");
    EXPECT_EQ(CIniVeskLab(nullptr, L"x").GetPathName(), L"");
}

TEST_F(IniTest, RegistryStoreAndInstallDir) {
    // Points the registry store at the test folder so that nothing outside it is written.
    platform::SetRegistryRoot(dir_ + "/registry");
    SaveInstallDir(L"Larkmoor", L"/opt/Larkmoor");
    CRegistry reg;
    // The key is opened in another case than the one SaveInstallDir used.
    ASSERT_TRUE(reg.Open(platform::KEY_READ, L"software\\LARKMOOR"));
    const wchar_t* value = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(reg.QueryValue(L"install_dir", &value, &size));
    EXPECT_STREQ(value, L"/opt/Larkmoor");
    // The size counts the 13 characters of "/opt/Larkmoor" plus the terminator, in wchar_t units.
    EXPECT_EQ(size, (13 + 1) * sizeof(wchar_t));

    // Same folder in another case: nothing is written.
    std::string file = dir_ + "/registry/hkey_local_machine/software/larkmoor/install_dir";
    struct stat before, after;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    SaveInstallDir(L"Larkmoor", L"/OPT/larkmoor");
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // The same inode shows the value file was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);

    EXPECT_FALSE(reg.QueryValue(L"missing", &value, &size));
    EXPECT_EQ(reg.GetLastError(), platform::ERROR_FILE_NOT_FOUND);
    std::vector<std::wstring> list;
    EXPECT_FALSE(reg.QueryMultiString(L"install_dir", list));  // a REG_SZ value
    // A value of the wrong type gives false without setting an error code.
    EXPECT_EQ(reg.GetLastError(), 0);
    CRegistry escape;
    // ".." components that would leave the registry root are refused.
    EXPECT_FALSE(escape.CreateKey(L"SOFTWARE\\..\\..\\etc"));
    EXPECT_EQ(escape.GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(IniTest, AutoStartEntry) {
    platform::SetAutostartFolder(dir_ + "/autostart");
    // A null name, or a null program path when enabling, is refused with 0.
    EXPECT_EQ(SetAutoStart(nullptr, 1, L"/x"), 0);
    EXPECT_EQ(SetAutoStart(L"Larkmoor", 1, nullptr), 0);
    EXPECT_EQ(SetAutoStart(L"Larkmoor", 1, L"/opt/my \"app\"/100%/larkmoor"), 1);
    path_ = dir_ + "/autostart/larkmoor.desktop";
    std::string entry = Load();
    // Following desktop-entry quoting, each quote becomes \\" inside the quoted Exec argument and
    // % is doubled.
    EXPECT_NE(entry.find("Exec=\"/opt/my \\\\\"app\\\\\"/100%%/larkmoor\"\n"), std::string::npos) << entry;
    EXPECT_EQ(SetAutoStart(L"Larkmoor", 0, nullptr), 1);
    struct stat st;
    // Disabling deletes the entry file.
    EXPECT_NE(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(SetAutoStart(L"Larkmoor", 0, nullptr), 1);  // already gone: no failure
    // Resets the folder so that later code no longer writes into this test's temporary folder.
    platform::SetAutostartFolder("");
}

}  // namespace
