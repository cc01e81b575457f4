// How ini files reach the disk: the bytes a save produces, how often the file
// is opened and replaced (counted with inotify on the folder, so the count
// does not depend on the code under test), and the mode and symlink rules
// for files that hold credentials.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Ini.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "platform/files/PrivateProfile.h"
#include "tests/support/ScopedAppFolder.h"

namespace {

class IniFilesTest : public ::testing::Test {
protected:
    ScopedAppFolder app_{"inifiles"};
    const std::string dir_ = app_.path();
    const std::string file_ = app_.ConfigIni();
    static void Store(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t Mode(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

// Opens of a file and renames onto it, seen by the kernel.
class FolderWatch {
public:
    FolderWatch(const std::string& folder, const std::string& name) : name_(name) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO);
    }
    ~FolderWatch() { close(fd_); }
    // Counts since the last call.
    void Take(int* opens, int* replaces) {
        *opens = *replaces = 0;
        alignas(inotify_event) char buf[65536];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0 && name_ == e->name) {
                    if (e->mask & IN_OPEN) ++*opens;
                    if (e->mask & IN_MOVED_TO) ++*replaces;
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    int fd_;
    std::string name_;
};

struct Edit {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;  // null: written as an integer 7 in radix 16
};

// The file a sequence of writes leaves is the one the per-key rewrites left:
// comments, blank lines, quoting, CRLF and a byte-order mark kept as they were.
TEST_F(IniFilesTest, SavedBytesAreThoseOfOneRewritePerKey) {
    struct Case {
        const char* name;
        const char* before;  // null: no file
        std::vector<Edit> edits;
        const char* after;
    } cases[] = {
        {"new file",
         nullptr,
         {{L"basic", L"a", L"1"},
          {L"basic", L"b", L""},
          {L"second", L"c", L"x y"},
          {L"basic", L"h", nullptr}},
         "[basic]\na=1\nb=\nh=7\n[second]\nc=x y\n"},
        {"in place, case kept of the write",
         "; note\n[Basic]\n  Name = \"quoted\"  \n\n# tail\n[next]\nz=9\n",
         {{L"BASIC", L"NAME", L"v2"}, {L"basic", L"added", L"'q'"}, {L"next", L"z", L"10"}},
         "; note\n[Basic]\nNAME=v2\nadded='q'\n\n# tail\n[next]\nz=10\n"},
        {"crlf, byte-order mark, duplicate section",
         "\xEF\xBB\xBF[s]\r\nk=1\r\n[s]\r\nk=2\r\n",
         {{L"s", L"k", L"3"}, {L"s", L"n", L"4"}, {L"t", L"k", L"5"}},
         "[s]\nk=3\nn=4\n[s]\nk=2\n[t]\nk=5\n"},
        {"no final line end, key that reads as a comment",
         "[s]\nk=1",
         {{L"s", L"#c", L"1"}, {L"s", L"#c", L"2"}, {L"s", L"k", L"2"}},
         "[s]\nk=2\n#c=2\n#c=1\n"},
    };
    for (const Case& c : cases) {
        for (bool batched : {false, true}) {
            unlink(file_.c_str());
            if (c.before) Store(file_, c.before, 0600);
            CIni ini(Utf8ToWideString(file_).c_str());
            {
                std::unique_ptr<CIniBatch> batch(batched ? new CIniBatch(ini) : nullptr);
                for (const Edit& e : c.edits) {
                    if (e.value) {
                        EXPECT_TRUE(ini.WriteString(e.value, e.key, e.section));
                    } else {
                        EXPECT_TRUE(ini.WriteInt(e.section, e.key, 7, 16));
                    }
                }
                if (batch) {
                    EXPECT_TRUE(batch->Commit());
                }
            }
            EXPECT_EQ(Read(file_), c.after) << c.name << (batched ? " (one save)" : "");
        }
    }
}

// A save of the settings replaces config.ini once, and a load opens it
// once; a file another program rewrote is read again.
TEST_F(IniFilesTest, SaveWritesOnceAndLoadReadsOnce) {
    FolderWatch watch(dir_ + "/config", "config.ini");
    int opens, replaces;
    CSettings s;
    s.SetAccount(1, L"user@example.org", L"pass word");
    s.Save();
    watch.Take(&opens, &replaces);
    EXPECT_EQ(replaces, 1);
    EXPECT_LE(opens, 1);

    CSettings loaded;
    loaded.Load();
    loaded.Load();
    watch.Take(&opens, &replaces);
    EXPECT_LE(opens, 1);
    EXPECT_EQ(replaces, 0);
    EXPECT_EQ(loaded.password, L"pass word");

    // Another program's edit (new size) is seen by the next read.
    std::string text = Read(file_);
    text.replace(text.find("DelayedConnect=10"), 17, "DelayedConnect=125");
    Store(file_, text, 0600);
    watch.Take(&opens, &replaces);
    loaded.Load();
    EXPECT_EQ(loaded.DelayedConnect, 125);
    watch.Take(&opens, &replaces);
    EXPECT_EQ(opens, 1);

    // Many keys added one save at a time: one replace per save.
    CIni ini(Utf8ToWideString(file_).c_str());
    for (int n = 1; n <= 20; ++n) {
        CIniBatch batch(ini);
        for (int k = 0; k < 15; ++k)
            ini.WriteInt(L"list", (L"key" + std::to_wstring(k) + L"_" + std::to_wstring(n)).c_str(), n);
    }
    watch.Take(&opens, &replaces);
    EXPECT_EQ(replaces, 20);
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(ini.GetUInt(L"list", L"key14_20", 0), 20u);
}

// config.ini holds the saved password: a hand-written 0644 file is narrowed
// when loaded, a save writes 0600 whatever the old file's mode, and a
// symlink in its place is replaced, its target left as it was.
TEST_F(IniFilesTest, CredentialFileModesAndSymlinks) {
    mode_t oldMask = umask(0);
    Store(file_, "[basic]\nrememberuser=1\npassword=cGFzcw==\n", 0644);
    CSettings s;
    testing::internal::CaptureStderr();
    s.Load();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Mode(file_) & 07777, 0600u);
    EXPECT_NE(log.find("config.ini: mode 0644 narrowed to 0600"), std::string::npos) << log;
    EXPECT_EQ(s.password, L"pass");

    chmod(file_.c_str(), 0666);  // widened after the load
    s.Save();
    EXPECT_EQ(Mode(file_) & 07777, 0600u);
    chmod(file_.c_str(), 0400);  // narrower stays narrower
    s.Save();
    EXPECT_EQ(Mode(file_) & 07777, 0400u);

    const std::string target = dir_ + "/elsewhere";
    Store(target, "not ours\n", 0666);
    unlink(file_.c_str());
    ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
    CIni(Utf8ToWideString(file_).c_str()).NarrowToOwner();  // nothing is changed through the link
    EXPECT_EQ(Mode(target) & 07777, 0666u);
    s.Save();
    EXPECT_TRUE(S_ISREG(Mode(file_)));
    EXPECT_EQ(Mode(file_) & 07777, 0600u);
    EXPECT_EQ(Read(target), "not ours\n");
    EXPECT_EQ(Mode(target) & 07777, 0666u);
    EXPECT_NE(Read(file_).find("password=cGFzcw=="), std::string::npos);
    umask(oldMask);
}

// config.ini and dns.ini decide where traffic goes and which resolver
// answers: root takes a profile only where the trust rule does, says once
// why it ignores one, and reads nothing of it.
TEST_F(IniFilesTest, RootReadsNoProfileTheTrustRuleRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 54321;
    const std::string text = "[basic]\nserver=theirs.example\n";
    const std::string theirs = dir_ + "/theirs", link = dir_ + "/link.ini", open = dir_ + "/open.ini";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    Store(theirs + "/dns.ini", text, 0600);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    Store(open, text, 0664);
    ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kOther, kOther), 0);
    Store(file_, text, 0600);
    struct Case {
        std::string path, why;
    } cases[] = {
        {theirs + "/dns.ini", "a folder or link on its way is not root's own or others may write it"},
        {open, "the file is not root's own or others may write it"},
        {link, "a folder or link on its way is not root's own or others may write it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string value;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(platform::ReadProfileString(c.path, "basic", "server", &value));
        EXPECT_FALSE(platform::ReadProfileString(c.path, "basic", "server", &value));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.path + " ignored: " + c.why + "\n");
        EXPECT_EQ(value, "");
    }
    std::string value;
    EXPECT_TRUE(platform::ReadProfileString(file_, "basic", "server", &value));
    EXPECT_EQ(value, "theirs.example");
}

// A file with a second name (a hard link) is not narrowed in place, which
// would narrow the other name's file too: it is replaced by a new file of
// its own with the same bytes.
TEST_F(IniFilesTest, NarrowingLeavesTheFileOfASecondNameAlone) {
    mode_t oldMask = umask(0);
    const std::string text = "[basic]\nrememberuser=1\npassword=cGFzcw==\n";
    Store(file_, text, 0644);
    const std::string other = dir_ + "/other";
    ASSERT_EQ(link(file_.c_str(), other.c_str()), 0);
    testing::internal::CaptureStderr();
    CIni(Utf8ToWideString(file_).c_str()).NarrowToOwner();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("config.ini: mode 0644 narrowed to 0600"), std::string::npos) << log;
    EXPECT_EQ(Mode(file_) & 07777, 0600u);
    EXPECT_EQ(Mode(other) & 07777, 0644u);
    EXPECT_EQ(Read(file_), text);
    EXPECT_EQ(Read(other), text);
    struct stat a, b;
    ASSERT_EQ(stat(file_.c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_nlink, 1u);
    umask(oldMask);
}

}  // namespace
