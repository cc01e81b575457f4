/*
 * Checks that the command-line parser hands dash options to the ParseParam override with their
 * first dash removed and lower-cased, counts every argument and each option the override accepts,
 * and returns 1 when at least one was accepted and 0 otherwise. RecordingParser records what
 * reaches it and accepts two options. The last test spawns this binary again with chosen arguments
 * so that the no-argument Parse reads the real process arguments.
 */
#include "foundation/CommandLineParser.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/TextHelpers.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"

namespace {

class RecordingParser : public CCommandLineParser {
public:
    // Records each option it is shown and returns 1 only for "known" and "-hidewindow", which the
    // parser tallies in HandledCount.
    int ParseParam(const std::wstring& option) override {
        seen.push_back(option);
        return option == L"known" || option == L"-hidewindow";
    }
    std::vector<std::wstring> seen;
};

TEST(CommandLineParser, PassesOptionsWithoutFirstDashLowerCased) {
    RecordingParser parser;
    EXPECT_EQ(parser.ShouldContinue(), 1);
    // Trace: "prog" and "plain" have no dash, and "-x" and the bare "-" never reach the handler,
    // so only "ab", "-hidewindow" and "known" are seen; two are accepted, giving result 1, and all
    // seven arguments are counted.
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

// Run as the child of the test below: parse this process's own arguments and
// print what reached the handler, then end before any test runs.
const bool kIsParserChild = [] {
    // Runs during static initialisation, before gtest's main. In the test process the variable is
    // unset and this yields false.
    if (!getenv("LARKMOOR_PARSER_CHILD")) return false;
    RecordingParser parser;
    int result = parser.Parse();
    std::string out = std::to_string(result) + " " + std::to_string(parser.ArgumentCount()) + "\n";
    for (const std::wstring& option : parser.seen) out += WideToUtf8String(option) + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    // _exit skips stdio flushing, so without this the parent would read nothing.
    fflush(stdout);
    _exit(0);
}();

TEST(CommandLineParser, ReadsTheProcessArguments) {
    // A process that took the child branch has already exited, so this holds in the test process.
    ASSERT_FALSE(kIsParserChild);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = "/proc/self/exe";
    std::vector<std::string> args = {self, "-x", "-Known", "plain", "--HideWindow", "-other"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string childEnv = "LARKMOOR_PARSER_CHILD=1";
    // The child's environment holds only the marker, so it takes the parsing branch.
    char* envp[] = {childEnv.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so ReadUntilEnd sees end of file once the child exits; left
    // open, the read would never end.
    close(pipeFds[1]);
    const std::string output = ReadUntilEnd(pipeFds[0]);
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(pid, &status, std::chrono::seconds(60)))
        << bounded::RanOut("the parser's child", std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Result 1 (two handled), six arguments, options without their first dash, lower-cased.
    EXPECT_EQ(output, "1 6\nknown\n-hidewindow\nother\n");
}

}  // namespace
