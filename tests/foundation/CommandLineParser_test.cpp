#include "foundation/CommandLineParser.h"

#include <gtest/gtest.h>

namespace {

class RecordingParser : public CCommandLineParser {
public:
    int ParseParam(const std::wstring& option) override {
        seen.push_back(option);
        return option == L"known" || option == L"-hidewindow";
    }
    std::vector<std::wstring> seen;
};

TEST(CommandLineParser, PassesOptionsWithoutFirstDashLowerCased) {
    RecordingParser parser;
    EXPECT_EQ(parser.ShouldContinue(), 1);
    EXPECT_EQ(parser.Parse({L"prog", L"-x", L"-ab", L"--HideWindow", L"plain", L"-KNOWN", L"-"}), 1);
    EXPECT_EQ(parser.seen, (std::vector<std::wstring>{L"ab", L"-hidewindow", L"known"}));
    EXPECT_EQ(parser.HandledCount(), 2);
    EXPECT_EQ(parser.ArgumentCount(), 7);
    parser.SetContinue(0);
    EXPECT_EQ(parser.ShouldContinue(), 0);
}

TEST(CommandLineParser, NothingHandledGivesZero) {
    RecordingParser onlyProgram;
    EXPECT_EQ(onlyProgram.Parse({L"prog"}), 0);
    EXPECT_TRUE(onlyProgram.seen.empty());
    RecordingParser none;
    EXPECT_EQ(none.Parse({L"prog", L"-unknown", L"file"}), 0);
    EXPECT_EQ(none.seen, (std::vector<std::wstring>{L"unknown"}));
    RecordingParser empty;
    EXPECT_EQ(empty.Parse(std::vector<std::wstring>{}), 0);
}

TEST(CommandLineParser, ReadsTheProcessArguments) {
    RecordingParser parser;
    parser.Parse();
    EXPECT_GE(parser.ArgumentCount(), 1);
    // Whatever options the test runner got reach the handler lower-cased.
    for (const std::wstring& option : parser.seen)
        for (wchar_t c : option) EXPECT_FALSE(c >= L'A' && c <= L'Z');
}

}  // namespace
