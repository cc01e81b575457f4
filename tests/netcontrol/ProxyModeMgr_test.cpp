/*
 * Exercises CProxyModeMgr, the singleton holding three built-in proxy modes plus modes read from
 * rule files. A rule file starts with a "#" header of comma fields naming the mode and its flags,
 * followed by one IPv4 address or address/prefix per line, stored either plain or through
 * CFileBuilderCompressBase64. A file's header is read when it is loaded, but its rules are read
 * only at the first LoadRules unless loading is asked for at once. The tests cover header fields,
 * rule-line parsing and its stderr log, ownership checks under root, folder scanning and the
 * current mode.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "NetcontrolTestSupport.h"
#include "foundation/FileBuilderCompressBase64.h"
#include "netcontrol/ProxyModeMgr.h"

namespace {

// Each test gets a fresh singleton in SetUp and destroys it in TearDown, so modes added by one
// test never reach the next; folder_ is new for each test as well.
class ProxyModeMgrTest : public ::testing::Test {
protected:
    void SetUp() override { mgr_ = CProxyModeMgr::GetInstance(); }
    void TearDown() override { CProxyModeMgr::DestroyInstance(); }

    // Writes a rule file, plain or packed, and returns its wide path.
    std::wstring Rules(const std::string& name, const std::string& text, bool packed = false) {
        std::string path = folder_.Rules(name);
        if (packed) {
            CFileBuilderCompressBase64 builder(Utf8ToWideString(path).c_str());
            EXPECT_TRUE(builder.Open(false));
            builder.Write(text.data(), int(text.size()));
            EXPECT_EQ(builder.GetStatus(), 0);
        } else {
            WriteFile(path, text);
        }
        return Utf8ToWideString(path);
    }

    TempProgramFolder folder_;
    CProxyModeMgr* mgr_ = nullptr;
};

TEST_F(ProxyModeMgrTest, BuiltInModes) {
    const auto& modes = mgr_->GetModeList();
    ASSERT_EQ(modes.size(), 3u);
    struct {
        int type;
        const wchar_t* name;
        uint32_t routeAll;
    } expected[] = {{0, L"Global wide", 1},
                    {3, L"Web Browser only(Global)", 0},
                    {4, L"Web Browser only(Skip Chinese sites)", 0}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(modes[i]->type, expected[i].type);
        EXPECT_EQ(modes[i]->name, expected[i].name);
        EXPECT_EQ(modes[i]->localizedName, expected[i].name);
        EXPECT_EQ(modes[i]->routeAll, expected[i].routeAll);
        EXPECT_EQ(modes[i]->bypass, 0u);
        EXPECT_EQ(modes[i]->builtIn, 1u);
        EXPECT_EQ(modes[i]->description, L"Built-in rule");
        EXPECT_EQ(modes[i]->LoadRules(), 0);
        EXPECT_EQ(modes[i]->rulesLoaded, 0);
    }
    EXPECT_LT(modes[0]->id, modes[1]->id);
    EXPECT_TRUE(modes[0]->IsGlobalWideMode());
    EXPECT_TRUE(modes[2]->IsHttpMode());
}

TEST_F(ProxyModeMgrTest, HeaderFieldsPlainAndPacked) {
    // Header fields in order are name, localized name, routeAll, bypass, type, an unchecked sixth
    // field, then builtIn, DNS route kind and description, which these cases show are taken only
    // when exactly nine fields are present. Non-digits read as 0, a type of 0, 1 or 7 becomes 1
    // while 2 stays 2, a DNS kind of 5 drops to 0, and a trailing CR is cut.
    struct Case {
        const char* header;
        bool mode;
        int type = 0;
        uint32_t routeAll = 0, bypass = 0, builtIn = 0;
        int dnsKind = 0;
        const wchar_t* description = L"";
    } cases[] = {
        {"#N,L,1,1,2,any", true, 2, 1, 1, 0, 0, L""},
        {"#N,L,1,1,2,any,1,2,text", true, 2, 1, 1, 1, 2, L"text"},
        {"#N,L,1,1,2,any,1,2", true, 2, 1, 1, 0, 0, L""},
        {"#N,L,1,1,2,any,1,2,text,more", true, 2, 1, 1, 0, 0, L""},
        {"#N,L,yes,0,7,x", true, 1, 0, 0, 0, 0, L""},
        {"#N,L,1,0,1,x,0,5,d\r", true, 1, 1, 0, 0, 0, L"d"},  // CR LF line end
        {"#N,L,0,1,0,,,1,", true, 1, 0, 1, 0, 1, L""},
        {"#N,L,1,1,2", false},   // five fields
        {"#,L,1,1,2,x", false},  // empty name
        {"#N,,1,1,2,x", false},  // empty localized name
        {"N,L,1,1,2,x", false},  // no "#"
        {"#", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(c.header) + (packed ? " packed" : " plain"));
            // Rebuilding the singleton each round leaves only the three built-in modes, so a new
            // mode is always back() and a refused header must leave the count at 3.
            CProxyModeMgr::DestroyInstance();
            mgr_ = CProxyModeMgr::GetInstance();
            // A counter gives every case its own file, so the plain and packed copies of one
            // header never overwrite each other.
            std::string name = "h" + std::to_string(n++) + ".rules";
            std::wstring path = Rules(name, std::string(c.header) + "\n1.2.3.0/24\n", packed);
            ASSERT_EQ(mgr_->LoadRuleFilePath(path.c_str(), 0), c.mode ? 1 : 0);
            if (!c.mode) {
                EXPECT_EQ(mgr_->GetModeList().size(), 3u);
                continue;
            }
            const CProxyModeItem& m = *mgr_->GetModeList().back();
            // ProbeRuleFileFormat answers 1 for packed and 0 for plain; a missing file also
            // answers 1, as checked at the end.
            EXPECT_EQ(CProxyModeMgr::ProbeRuleFileFormat(path.c_str()), packed ? 1 : 0);
            EXPECT_EQ(m.packed, packed ? 1u : 0u);
            EXPECT_EQ(m.path, path);
            EXPECT_EQ(m.name, L"N");
            EXPECT_EQ(m.localizedName, L"L");
            EXPECT_EQ(m.type, c.type);
            EXPECT_EQ(m.routeAll, c.routeAll);
            EXPECT_EQ(m.bypass, c.bypass);
            EXPECT_EQ(m.builtIn, c.builtIn);
            EXPECT_EQ(m.dnsRouteKind, c.dnsKind);
            EXPECT_EQ(m.description, c.description);
            EXPECT_EQ(m.rulesLoaded, 0);  // rules wait for the first use
        }
    }
    // No LF at all, a missing file, an empty file: no mode.
    EXPECT_EQ(mgr_->LoadRuleFilePath(Rules("nolf.rules", "#N2,L2,1,1,2,x").c_str(), 0), 0);
    EXPECT_EQ(mgr_->LoadRuleFilePath(Utf8ToWideString(folder_.Rules("missing.rules")).c_str(), 0), 0);
    EXPECT_EQ(mgr_->LoadRuleFilePath(Rules("empty.rules", "").c_str(), 0), 0);
    EXPECT_EQ(CProxyModeMgr::ProbeRuleFileFormat(Utf8ToWideString(folder_.Rules("missing.rules")).c_str()),
              1);
}

// Every rule line of one file: kept, repeated (first one stays) or skipped
// with a line on stderr.
TEST_F(ProxyModeMgrTest, RuleLinesKeptRepeatedAndSkipped) {
    const std::string body =
        "10.0.0.0/8\n"
        "10.0.0.0/16\n"  // same address: the first stays
        "192.168.1.7\n"  // no slash: a host
        "0.0.0.0/0\n"
        "\n"
        "172.16.0.0/12\n"
        "1.2.3.0/\n"  // no digits
        "1.2.4.0/abc\n"
        "1.2.5.0/33\n"
        "1.2.6.0/-1\n"
        "1.2.7.0/12345678\n"  // slash field over 7 characters
        "255.255.255.255\n"   // inet_addr's error value
        "300.1.1.1/8\n"
        "junk\n"
        "8.8.8.0/ 24\n"  // atoi reads past the space
        "9.9.9.9/" +
        std::string(120, '2') + "\n";  // cut to 99, then over 7
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        std::string text = "#N,L,0,0,1,x\n" + body;
        if (eol[0] == '\r') {
            std::string crlf;
            for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            text = crlf;
        }
        CProxyModeRuleMap rules;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParseRuleLines(text, rules, "test.rules"), 5);
        std::string log = testing::internal::GetCapturedStderr();
        for (int line : {8, 9, 10, 11, 12, 13, 14, 15, 17})
            EXPECT_NE(log.find("test.rules: line " + std::to_string(line) + " skipped"), std::string::npos)
                << line << "\n"
                << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 9) << log;
        struct {
            const char* address;
            const char* mask;
            int prefix;
        } expected[] = {{"0.0.0.0", "0.0.0.0", 0},
                        {"8.8.8.0", "255.255.255.0", 24},
                        {"10.0.0.0", "255.0.0.0", 8},
                        {"172.16.0.0", "255.240.0.0", 12},
                        {"192.168.1.7", "255.255.255.255", 32}};
        auto it = rules.begin();
        for (const auto& e : expected) {
            ASSERT_NE(it, rules.end());
            EXPECT_EQ(it->second->addressText, e.address);
            EXPECT_EQ(it->second->maskText, e.mask);
            EXPECT_EQ(it->second->prefixLength, e.prefix);
            EXPECT_EQ(it->first, ntohl(inet_addr(e.address)));
            ++it;
        }
    }
}

// ParsePrefixLength cuts the buffer at the first slash and answers the number after it: 32 with no
// slash, and -1 for no digits, a value over 32 or a field over seven characters. "0000024" is
// seven characters and reads as 24, while "00000024" is eight and is refused.
TEST_F(ProxyModeMgrTest, ParsePrefixLength) {
    struct {
        const char* line;
        int prefix;
        const char* rest;
    } cases[] = {{"1.2.3.4", 32, "1.2.3.4"},          {"1.2.3.0/24", 24, "1.2.3.0"},
                 {"1.2.3.0/0", 0, "1.2.3.0"},         {"1.2.3.0/32", 32, "1.2.3.0"},
                 {"1.2.3.0/", -1, "1.2.3.0"},         {"1.2.3.0/x1", -1, "1.2.3.0"},
                 {"1.2.3.0/33", -1, "1.2.3.0"},       {"1.2.3.0/0000024", 24, "1.2.3.0"},
                 {"1.2.3.0/00000024", -1, "1.2.3.0"}, {"1.2.3.0/24/8", 24, "1.2.3.0"}};
    for (const auto& c : cases) {
        char buffer[100];
        snprintf(buffer, sizeof buffer, "%s", c.line);
        EXPECT_EQ(ParsePrefixLength(buffer), c.prefix) << c.line;
        EXPECT_STREQ(buffer, c.rest) << c.line;
    }
}

TEST_F(ProxyModeMgrTest, LineCutTo99CharactersBeforeParsing) {
    // 99 characters keep "/8"; one more pushes the digit out of the line.
    std::string kept = "10.0.0.0" + std::string(89, ' ') + "/8";
    std::string cut = "11.0.0.0" + std::string(90, ' ') + "/8";
    ASSERT_EQ(kept.size(), 99u);
    CProxyModeRuleMap rules;
    testing::internal::CaptureStderr();
    ParseRuleLines("#h\n" + kept + "\n" + cut + "\n", rules, "cut");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cut: line 3 skipped: bad prefix"),
              std::string::npos);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.begin()->second->prefixLength, 8);
}

TEST_F(ProxyModeMgrTest, LoadRulesOnceFromPlainAndPackedFiles) {
    std::string text = "#Plain,P,0,0,1,x\n1.0.0.0/8\n2.0.0.0/8\nbad\n";
    std::wstring plain = Rules("p.rules", text);
    std::wstring packed = Rules("q.rules", "#Packed,Q,0,0,2,x\n1.0.0.0/8\n2.0.0.0/8\nbad\n", true);
    ASSERT_EQ(mgr_->LoadRuleFilePath(plain.c_str(), 0), 1);
    ASSERT_EQ(mgr_->LoadRuleFilePath(packed.c_str(), 1), 1);  // loadNow
    CProxyModeItem* p = mgr_->GetModeList()[3].get();
    CProxyModeItem* q = mgr_->GetModeList()[4].get();
    EXPECT_EQ(q->rulesLoaded, 1);
    EXPECT_EQ(q->rules.size(), 2u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p->LoadRules(), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("line 4 skipped"), std::string::npos);
    WriteFile(folder_.Rules("p.rules"), text + "3.0.0.0/8\n");
    EXPECT_EQ(p->LoadRules(), 2);  // read once, kept
    p->ClearRules();
    EXPECT_TRUE(p->rules.empty());

    // A file that vanished before its first use gives a mode without rules.
    std::wstring gone = Rules("gone.rules", "#Gone,G,0,0,1,x\n1.0.0.0/8\n");
    ASSERT_EQ(mgr_->LoadRuleFilePath(gone.c_str(), 0), 1);
    unlink(folder_.Rules("gone.rules").c_str());
    // LoadRules answers 0 but still sets rulesLoaded to 1 when the file is gone.
    EXPECT_EQ(mgr_->GetModeList().back()->LoadRules(), 0);
    EXPECT_EQ(mgr_->GetModeList().back()->rulesLoaded, 1);
}

// A rule file decides which traffic leaves beside the tunnel: root takes
// one only where nobody but root (or the program's owner, beside the
// program) can have written it, and never through another user's folder
// or link.
TEST_F(ProxyModeMgrTest, RootTakesOnlyRuleFilesNobodyElseCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 54321;
    const std::string text = "#Mode,M,0,0,1,x\n1.0.0.0/8\n";
    Rules("own.rules", text);
    Rules("open.rules", text);
    // A world-writable file is refused even though root owns it.
    ASSERT_EQ(chmod(folder_.Rules("open.rules").c_str(), 0666), 0);
    const std::string theirs = folder_.Rules("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    WriteFile(theirs + "/t.rules", text);
    // The file is root's, but its folder belongs to another user, so the file is refused.
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(symlink(folder_.Rules("own.rules").c_str(), folder_.Rules("link.rules").c_str()), 0);
    // The link points at own.rules, which is taken directly, but the link itself belongs to
    // another user, so loading through it is refused.
    ASSERT_EQ(lchown(folder_.Rules("link.rules").c_str(), kOther, kOther), 0);
    struct Case {
        std::string path;
        int modes;
    } cases[] = {{folder_.Rules("own.rules"), 1},
                 {folder_.Rules("open.rules"), 0},
                 {theirs + "/t.rules", 0},
                 {folder_.Rules("link.rules"), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(mgr_->LoadRuleFilePath(Utf8ToWideString(c.path).c_str(), 0), c.modes) << c.path;
}

TEST_F(ProxyModeMgrTest, RulesFolderInByteOrderWithFilters) {
    // With no path it answers 0; given the program folder it scans the rules folder below it and
    // answers the size of the mode list, 3 while that folder is empty.
    EXPECT_EQ(mgr_->LoadRuleFiles(nullptr, 0), 0);
    EXPECT_EQ(mgr_->LoadRuleFiles(folder_.wpath().c_str(), 0), 3);  // empty folder
    Rules("b.rules", "#Same,SAME,1,1,1,x\n1.0.0.0/8\n");
    Rules("A.RULES", "#same,same,0,0,2,x\n2.0.0.0/8\n");  // 'A' sorts before 'b'
    Rules("c.Rules", "#Other,O,0,0,1,x\n");
    Rules("d.rules.txt", "#Txt,T,0,0,1,x\n");
    Rules("e.rules", "#bad\n");
    std::filesystem::create_directory(folder_.Rules("dir.rules"));
    // Above 64 MiB: no mode (a sparse file, nothing is read).
    WriteFile(folder_.Rules("f.rules"), "#Huge,H,0,0,1,x\n");
    ASSERT_EQ(truncate(folder_.Rules("f.rules").c_str(), (64 << 20) + 1), 0);

    // Files go in byte order: A.RULES adds "same", b.rules is not added since its name differs
    // only in case, and c.Rules counts despite its capitals. d.rules.txt, e.rules with its bad
    // header, the dir.rules folder and the oversized f.rules add nothing, so 3 + 2 makes 5.
    EXPECT_EQ(mgr_->LoadRuleFiles(folder_.wpath().c_str(), 0), 5);
    const auto& modes = mgr_->GetModeList();
    EXPECT_EQ(modes[3]->name, L"same");
    EXPECT_EQ(modes[3]->type, 2);
    EXPECT_EQ(modes[4]->name, L"Other");
    EXPECT_EQ(mgr_->LoadRuleFiles(folder_.wpath().c_str(), 0), 0);  // only once
}

TEST_F(ProxyModeMgrTest, CurrentMode) {
    // SetCurrentMode takes a list index: 2 picks the type-4 mode, while -1 and 3 fall outside the
    // three modes and leave it unchanged.
    mgr_->SetCurrentMode(2);
    EXPECT_EQ(mgr_->GetCurrentMode()->type, 4);
    mgr_->SetCurrentMode(-1);
    mgr_->SetCurrentMode(3);
    EXPECT_EQ(mgr_->GetCurrentMode()->type, 4);
    // FindMode matches both name and localized name regardless of case; a wrong second text finds
    // nothing.
    EXPECT_TRUE(mgr_->FindMode(L"GLOBAL WIDE", L"global wide"));
    EXPECT_FALSE(mgr_->FindMode(L"Global wide", L"other"));
}

}  // namespace
