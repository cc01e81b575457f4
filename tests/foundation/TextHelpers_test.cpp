/*
 * Checks the text helpers: UTF-8 and wide conversions (string, per-thread static buffer and
 * allocated forms), printf-style formatting, splitting, trimming, replacing, case handling, URL
 * decoding and cracking, IPv4 checks, key/value parsing, MD5 hex, and the Chinese-locale check.
 * Invalid input comes back as null from the allocating forms and as empty from the string and
 * static forms.
 */
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <thread>

namespace {

TEST(TextHelpers, ConversionsRoundTripAndFailOnInvalidInput) {
    const char* utf8 = "ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a b é 中 😀
    const std::wstring wide = L"ab\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(Utf8ToWideString(utf8), wide);
    EXPECT_EQ(WideToUtf8String(wide), utf8);
    EXPECT_STREQ(Utf8ToWideStatic(utf8), wide.c_str());
    EXPECT_STREQ(AnsiToWideStatic(utf8), wide.c_str());
    EXPECT_STREQ(WideToUtf8Static(wide.c_str()), utf8);
    EXPECT_STREQ(WideToAnsiStatic(wide.c_str()), utf8);
    std::unique_ptr<wchar_t[]> w(Utf8ToWideAlloc(utf8));
    ASSERT_TRUE(w);
    EXPECT_STREQ(w.get(), wide.c_str());
    std::unique_ptr<char[]> n(WideToAnsiAlloc(wide.c_str()));
    ASSERT_TRUE(n);
    EXPECT_STREQ(n.get(), utf8);

    // Null input and invalid sequences.
    EXPECT_EQ(Utf8ToWideAlloc(nullptr), nullptr);
    EXPECT_EQ(WideToUtf8Alloc(nullptr), nullptr);
    // A null input gives null from the allocating forms but an empty string from the static one.
    EXPECT_STREQ(WideToAnsiStatic(nullptr), "");
    // Each of these is refused whole; even a valid leading a is not returned on its own.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE4\xB8", "\xFF"}) {
        EXPECT_EQ(Utf8ToWideAlloc(bad), nullptr) << bad;
        EXPECT_EQ(Utf8ToWideString(bad), L"");
        EXPECT_STREQ(Utf8ToWideStatic(bad), L"");
    }
    // A lone surrogate unit has no UTF-8 form, so the whole string is refused.
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(WideToUtf8Alloc(surrogate), nullptr);
    EXPECT_EQ(WideToUtf8String(surrogate), "");
}

TEST(TextHelpers, StaticBuffersHold4095UnitsAndArePerThread) {
    std::string longText(5000, 'x');
    EXPECT_EQ(std::wcslen(Utf8ToWideStatic(longText.c_str())), 4095u);
    // A cut never splits a multi-byte character.
    std::wstring longWide(3000, L'\u00E9');  // two bytes each
    // 3000 two-byte characters need 6000 bytes. A cut at 4095 would end inside the 2048th
    // character, so it falls after 2047 whole characters, at 4094 bytes.
    EXPECT_EQ(std::strlen(WideToUtf8Static(longWide.c_str())), 4094u);

    // The pointer still reads the main thread's text after the other thread has filled its own
    // buffer a thousand times.
    const wchar_t* mine = Utf8ToWideStatic("main thread");
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) Utf8ToWideStatic("other thread");
    });
    other.join();
    EXPECT_STREQ(mine, L"main thread");
}

TEST(TextHelpers, Formatting) {
    EXPECT_EQ(FormatString("%s-%d", "a", 42), "a-42");
    EXPECT_EQ(FormatWString(L"%ls=%d", L"k", 7), L"k=7");
    std::wstring big(1000, L'w');
    EXPECT_EQ(FormatWString(L"%ls", big.c_str()), big);
    // Under the "C" locale a narrow non-ASCII argument cannot convert: the
    // result is empty (and no ever-growing buffer is tried).
    EXPECT_EQ(FormatWString(L"%s", "ascii"), L"ascii");
    EXPECT_EQ(FormatWString(L"%s", "caf\xC3\xA9"), L"");
    // An empty result comes back as null rather than as an empty allocation.
    EXPECT_EQ(FormatAlloc("%s", ""), nullptr);
    std::unique_ptr<char[]> p(FormatAlloc("%03d", 5));
    EXPECT_STREQ(p.get(), "005");
    EXPECT_EQ(IntToWString(-12), L"-12");
    EXPECT_EQ(DiffTime(10, 25), 15.0);

    struct Size {
        int64_t count;
        const wchar_t* text;
    };
    // A larger unit is used only above the next power of 1024, with two decimals: 1024 stays in
    // bytes, 1048576 is still 1024.00 K, and one byte more is 1.00 M. Negative counts show as 0 B.
    for (const Size& s :
         {Size{1024, L"1024 B"}, Size{1025, L"1.00 K"}, Size{1048576, L"1024.00 K"}, Size{1048577, L"1.00 M"},
          Size{1073741825, L"1.00 G"}, Size{-5, L"0 B"}, Size{0, L"0 B"}}) {
        wchar_t buffer[32];
        EXPECT_STREQ(FormatByteSize(s.count, buffer, 32), s.text) << s.count;
    }

    wchar_t when[64];
    // 86400*(365+180) seconds is 545 days after the epoch, in the middle of 1971, so the year
    // holds whatever the local time zone.
    EXPECT_STREQ(FormatTime(L"%Y", 86400LL * (365 + 180), when, 64), L"1971");
    EXPECT_EQ(std::wcslen(FormatTime(nullptr, 0, when, 64)), 19u);  // YYYY-mm-dd HH:MM:SS
}

TEST(TextHelpers, Split) {
    struct Case {
        const char* text;
        const char* delimiter;
        bool keepEmpty;
        int result;
        std::vector<std::string> pieces;
    };
    // The return counts every field found, empty or not: a,,b with keepEmpty false still returns
    // 3, while only a and b are appended. Empty text or an empty delimiter gives 0 and appends
    // nothing.
    const Case cases[] = {
        {"a,,b", ",", true, 3, {"a", "", "b"}},
        {"a,,b", ",", false, 3, {"a", "b"}},
        {"abc", ",", true, 1, {"abc"}},
        {"", ",", true, 0, {}},
        {"abc", "", true, 0, {}},
        {",a,", ",", true, 3, {"", "a", ""}},
        {"a::b::", "::", false, 3, {"a", "b"}},
        {"aaa", "aa", true, 2, {"", "a"}},  // occurrences do not overlap
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces{"kept"};
        EXPECT_EQ(SplitString(c.text, c.delimiter, pieces, c.keepEmpty), c.result) << c.text;
        pieces.erase(pieces.begin());  // pieces are appended
        EXPECT_EQ(pieces, c.pieces) << c.text << " keep " << c.keepEmpty;
    }
    std::vector<std::wstring> wide;
    EXPECT_EQ(SplitWString(L"x|y", L"|", wide, true), 2);
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(TextHelpers, TrimAndReplace) {
    std::string s = "  x  ";
    TrimString(s, " ");
    EXPECT_EQ(s, "x");
    s = "   ";
    TrimString(s, " ");
    EXPECT_EQ(s, "");
    s = "\t-a b-\r\n";
    // Any character from the set is stripped from both ends, while the inner space stays.
    TrimString(s, "\t\r\n-");
    EXPECT_EQ(s, "a b");

    std::string t = "aaa";
    // The search resumes after each inserted replacement, so a pattern inside its own replacement
    // is not replaced again: three a become six. The string is changed in place and also returned.
    EXPECT_EQ(ReplaceAll(t, "a", "aa"), "aaaaaa");
    EXPECT_EQ(t, "aaaaaa");
    t = "a.b.c";
    EXPECT_EQ(ReplaceAll(t, ".", ""), "abc");
    t = "abc";
    EXPECT_EQ(ReplaceAll(t, "", "x"), "abc");
}

TEST(TextHelpers, CaseHelpersLeaveWideCharactersAlone) {
    // Only ASCII letters change; the bytes of a non-ASCII character are kept as they were.
    EXPECT_EQ(ToLowerString("AbC-\xC3\x89"), "abc-\xC3\x89");
    // Characters above 255 must not index the single-byte tables.
    std::wstring wide = L"Ab\u0100\u4E2D\U0001F600\u00FFz";
    EXPECT_EQ(ToLowerWString(wide), L"ab\u0100\u4E2D\U0001F600\u00FFz");
    EXPECT_EQ(ToUpperWString(wide), L"AB\u0100\u4E2D\U0001F600\u00FFZ");
    EXPECT_TRUE(ContainsNoCase(L"WoRlD", L"hello world"));
    EXPECT_FALSE(ContainsNoCase(L"worlds", L"hello world"));
    // A match returns 1 and anything else 0. True ignores case and false compares exactly, and a
    // null string matches the empty one.
    EXPECT_EQ(CompareText("Abc", "aBC", true), 1);
    EXPECT_EQ(CompareText("Abc", "aBC", false), 0);
    EXPECT_EQ(CompareText("abc", "abc", false), 1);
    EXPECT_EQ(CompareText(nullptr, "", false), 1);
}

TEST(TextHelpers, UrlDecode) {
    struct Case {
        std::string in, out;
    };
    // A plus becomes a space. A percent with two characters after it consumes both and takes the
    // value of their leading hex digits, so %4G gives byte 4 and %G1 gives 0. With fewer than two
    // characters left, the percent stays as text.
    const Case cases[] = {
        {"a+b%41", "a bA"}, {"", ""},     {"%G1", std::string(1, '\0')}, {"%4G!", std::string("\x04!", 2)},
        {"100%", "100%"},   {"%4", "%4"}, {"%e4%B8%ad", "\xE4\xB8\xAD"},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(TextHelpers, CrackUrl) {
    struct Case {
        const char* url;
        int ok;
        const char* host;
        const char* path;
        uint16_t port;
        int service;
    };
    // Without a scheme, HTTP is assumed. User info is dropped, a space in the path becomes %20,
    // https and ftp get ports 443 and 21, IPv6 brackets are removed, the scheme ignores case, and
    // an unknown scheme gives port 0. A port past 65535, a non-digit port or an empty host fails.
    const Case cases[] = {
        {"10.0.0.1:8080/x", 1, "10.0.0.1", "/x", 8080, INET_SERVICE_HTTP},
        {"https://user:pw@example.test/a b?q=1#f", 1, "example.test", "/a%20b?q=1#f", 443,
         INET_SERVICE_HTTPS},
        {"ftp://files.test", 1, "files.test", "", 21, INET_SERVICE_FTP},
        {"HTTP://[::1]:81/", 1, "::1", "/", 81, INET_SERVICE_HTTP},
        {"weird://h/p", 1, "h", "/p", 0, INET_SERVICE_UNK},
        {"http://h:99999/", 0, "", "", 0, INET_SERVICE_UNK},
        {"http://h:8x/", 0, "", "", 0, INET_SERVICE_UNK},
        {"http:///path", 0, "", "", 0, INET_SERVICE_UNK},
    };
    for (const Case& c : cases) {
        std::string host, path;
        // The port starts at 1, so the expected 0 on failure shows that a failed call still resets
        // its outputs.
        uint16_t port = 1;
        int service = 0;
        EXPECT_EQ(CrackUrl(c.url, host, path, port, service) != 0, c.ok != 0) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(service, c.service) << c.url;
    }
    std::string host, path;
    uint16_t port;
    int service;
    EXPECT_EQ(CrackUrl(nullptr, host, path, port, service), 0);
}

TEST(TextHelpers, IPv4AddressesAndMasks) {
    struct Case {
        const char* text;
        bool address;
    };
    // Out-of-range, negative, letter-only, empty and three-part texts are refused, as is a first
    // part of 0.
    const Case cases[] = {
        {"10.0.0.1", true}, {"0.1.2.3", false}, {"1.2.3", false},          {"256.1.1.1", false},
        {"1..2.3.4", true}, {"", false},        {"1.2.3.4.5", false},      {"1.2.3.-1", false},
        {"a.b.c.d", false}, {"9.x.0.0", true},  {"255.255.255.255", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsIPv4AddressA(c.text), c.address) << c.text;
        EXPECT_EQ(IsIPv4Address(Utf8ToWideString(c.text).c_str()), c.address) << c.text;
    }
    EXPECT_FALSE(IsIPv4AddressA(nullptr));
    EXPECT_FALSE(IsIPv4Address(nullptr));

    EXPECT_EQ(PrefixToNetmask(0), 0u);
    // Masks come in network byte order, hence the htonl: a prefix of 24 gives 255.255.255.0.
    EXPECT_EQ(PrefixToNetmask(24), htonl(0xFFFFFF00u));
    EXPECT_EQ(PrefixToNetmask(32), 0xFFFFFFFFu);
    EXPECT_EQ(PrefixToNetmask(1), htonl(0x80000000u));
}

TEST(TextHelpers, ParseKeyValues) {
    std::vector<CKeyValuesA> pairs;
    // A segment without the separator is skipped, and only the first separator splits, so c=2=3
    // gives key c and value 2=3. The return counts the pairs added.
    EXPECT_EQ(ParseKeyValues("a=1;b;c=2=3", ";", "=", pairs), 2);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].key, "a");
    EXPECT_EQ(pairs[0].value, "1");
    EXPECT_EQ(pairs[1].key, "c");
    EXPECT_EQ(pairs[1].value, "2=3");
    std::vector<CKeyValuesA> none;
    EXPECT_EQ(ParseKeyValues("", ";", "=", none), 0);
    // Empty keys and values are kept, but the empty segment between the two delimiters adds
    // nothing. The list was still empty after the previous call.
    EXPECT_EQ(ParseKeyValues("=v;;k=", ";", "=", none), 2);
    EXPECT_EQ(none[0].key, "");
    EXPECT_EQ(none[1].value, "");
}

TEST(TextHelpers, Digests) {
    char hex[33];
    const unsigned char digest[16] = {0x00, 0x01, 0xab, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    // Each byte becomes two lowercase hex digits, 32 in all, plus the terminator the 33-byte
    // buffer makes room for.
    EXPECT_STREQ(DigestToHex(digest, hex), "0001abff000000000000000000000010");
    EXPECT_EQ(Md5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    char block[83];
    std::memset(block, 'a', 82);
    block[82] = 'Z';  // beyond the 82 bytes: must not count
    EXPECT_STREQ(Md5HexOf82Bytes(block, hex), Md5Hex(std::string(82, 'a').data(), 82).c_str());
}

TEST(TextHelpers, ChineseLocaleFromEnvironment) {
    const char* saved[3];
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string keep[3];
    // The three variables are cleared first so the host's own locale cannot decide the results,
    // and they are restored at the end.
    for (int i = 0; i < 3; ++i) {
        saved[i] = std::getenv(names[i]);
        if (saved[i]) keep[i] = saved[i];
        unsetenv(names[i]);
    }
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_TRUE(IsChineseLocale());
    setenv("LC_ALL", "en_GB.UTF-8", 1);
    EXPECT_FALSE(IsChineseLocale());
    unsetenv("LC_ALL");
    // Changing LANG to zh_TW turns the answer back to false.
    setenv("LANG", "zh_TW.UTF-8", 1);
    EXPECT_FALSE(IsChineseLocale());
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

}  // namespace

TEST(TextHelpers, ThreadLocaleDecidesOnceSet) {
    const char* lang = std::getenv("LANG");
    std::string keep = lang ? lang : "";
    const char* all = std::getenv("LC_ALL");
    std::string keepAll = all ? all : "";
    unsetenv("LC_ALL");
    setenv("LANG", "en_GB.UTF-8", 1);
    // A thread locale, once set, decides over the environment: 2052 gives true under an English
    // LANG, and 1033 gives false under zh_CN.
    SetThreadLocale(2052);
    EXPECT_TRUE(IsChineseLocale());
    SetThreadLocale(1033);
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_FALSE(IsChineseLocale());
    // The user's default leaves it to the environment again.
    SetThreadLocale(LOCALE_USER_DEFAULT);
    EXPECT_TRUE(IsChineseLocale());
    SetThreadLocale(0);
    if (lang)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
    // LC_ALL was unset above, so it is set again only if it had a value before.
    if (all) setenv("LC_ALL", keepAll.c_str(), 1);
}
