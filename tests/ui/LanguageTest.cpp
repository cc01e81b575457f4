// language.ini and the catalogues.
#include <gtest/gtest.h>
#include <clocale>
#include <cstdlib>

#include "UiTestSupport.h"
#include "foundation/TextHelpers.h"
#include "platform/process/ChildProcess.h"
#include "ui/Language.h"

namespace {

// Converts a UTF-8 std::string to the wide string the language API takes, going through QString.
std::wstring W(const std::string& s) { return QString::fromStdString(s).toStdWString(); }

}  // namespace

TEST(Language, LanguageIniCases) {
    // The cases expect the following. A record without a comma gives the single automatic record
    // with lcid 0. Records with extra fields or a blank name are dropped, and names are trimmed. A
    // missing lang2 stops the list at lang1. A selection that is 1-based and in range picks that
    // record; a non-numeric or out-of-range one picks the first.
    struct Case {
        const char* ini;
        std::vector<std::pair<std::wstring, uint32_t>> records;
        uint32_t chosen;
    } cases[] = {
        {"[basic]\nselected=1\nlang1=Chinese,2052\n", {{L"Chinese", 2052}}, 2052},
        {"[basic]\nlang1=NoComma\n", {{L"Automatically assign lanaguage", 0}}, 0},
        {"[basic]\nlang1=a,b,1\nlang2=   ,1033\nlang3=English , 1033\n", {{L"English", 1033}}, 1033},
        {"[basic]\nlang1=One,1033\nlang3=Three,2052\n", {{L"One", 1033}}, 1033},
        {"[basic]\nselected=x\nlang1=One,1033\nlang2=Two,2052\n", {{L"One", 1033}, {L"Two", 2052}}, 1033},
        {"[basic]\nselected=2\nlang1=One,1033\nlang2=Two,2052\n", {{L"One", 1033}, {L"Two", 2052}}, 2052},
        {"[basic]\nselected=9\nlang1=One,1033\n", {{L"One", 1033}}, 1033},
    };
    for (const Case& c : cases) {
        std::string dir = MakeTempFolder();
        WriteFile(dir + "/config/language.ini", c.ini);
        // LoadLanguageList returns the number of records it kept.
        EXPECT_EQ(LoadLanguageList(W(dir)), int(c.records.size())) << c.ini;
        ASSERT_EQ(LanguageList().size(), c.records.size()) << c.ini;
        for (size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(LanguageList()[i].name, c.records[i].first) << c.ini;
            EXPECT_EQ(LanguageList()[i].lcid, c.records[i].second) << c.ini;
        }
        ASSERT_NE(GetSelectedLanguage(), nullptr);
        EXPECT_EQ(GetSelectedLanguage()->lcid, c.chosen) << c.ini;
        RemoveTree(dir);
    }
    // A folder without config/language.ini yields no records and no selection, even right after a
    // successful load.
    std::string empty = MakeTempFolder();
    EXPECT_EQ(LoadLanguageList(W(empty)), 0);
    EXPECT_EQ(GetSelectedLanguage(), nullptr);
    RemoveTree(empty);
}

TEST(Language, ChosenCatalogueTranslatesAndSetsTheThreadLocale) {
    std::string dir = MakeTempFolder();
    // A catalogue source with a UTF-8 charset header and one translated message.
    WriteFile(dir + "/kelt.po",
              "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "msgid \"Ready!\"\nmsgstr \"\xE5\xB0\xB1\xE7\xBB\xAA\"\n");
    std::string mo = dir + "/lang/zh_CN/LC_MESSAGES/kelt.mo";
    WriteFile(mo, "");
    platform::SpawnOptions o;
    std::string out;
    // msgfmt compiles the .po into the .mo path that lcid 2052 uses under lang/zh_CN for the
    // domain "kelt". It must exit with 0.
    ASSERT_EQ(platform::RunProcess("/usr/bin/msgfmt", {"msgfmt", "-o", mo, dir + "/kelt.po"}, o, &out, 10000),
              0);
    WriteFile(dir + "/config/language.ini", "[basic]\nselected=1\nlang1=Chinese,2052\n");
    InitLanguage(W(dir), "kelt");
    EXPECT_EQ(GetThreadLocale(), 2052u);
    EXPECT_TRUE(IsChineseLocale());
    EXPECT_STREQ(Translate("Ready!"), "\xE5\xB0\xB1\xE7\xBB\xAA");
    // A message missing from the catalogue comes back unchanged.
    EXPECT_STREQ(Translate("Not in the catalogue"), "Not in the catalogue");

    // Automatic: the thread locale is the user's default, the environment decides.
    WriteFile(dir + "/config/language.ini", "[basic]\nlang1=NoComma\n");
    // With LANGUAGE unset and LC_MESSAGES set to "C", the environment selects no translation.
    unsetenv("LANGUAGE");
    setlocale(LC_MESSAGES, "C");
    InitLanguage(W(dir), "kelt");
    EXPECT_EQ(GetThreadLocale(), LOCALE_USER_DEFAULT);
    EXPECT_STREQ(Translate("Ready!"), "Ready!");
    // Resets the thread locale so later tests start from 0.
    SetThreadLocale(0);
    RemoveTree(dir);
}
