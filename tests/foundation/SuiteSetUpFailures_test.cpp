#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/BoundedWait.h"
#include "tests/support/ChildReport.h"

namespace {

// Its set-up fails only in the child the test below starts.
class SuiteSetUpFailureSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(std::getenv("LK_SAMPLE_SET_UP_FAILS"), nullptr) << "as asked"; }
};

TEST_F(SuiteSetUpFailureSample, RunsWhenItsSetUpPasses) {}

TEST(SuiteSetUpFailures, ATestOfASuiteWhoseSetUpFailedFailsAndIsNotSkipped) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setenv("LK_SAMPLE_SET_UP_FAILS", "1", 1);
        execl("/proc/self/exe", "sample", "--gtest_filter=SuiteSetUpFailureSample.*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // CTest takes gtest's skip mark anywhere in a test's output for a skip,
    // whatever its status: neither this source nor the child's text as shown
    // may carry it, or this test would count as skipped when it fails.
    const std::string skipMark = std::string("[  SKIP") + "PED ]";
    std::string text = ReadUntilEnd(out[0], std::chrono::seconds(30));
    const bool skipShown = text.find(skipMark) != std::string::npos;
    for (size_t at; (at = text.find(skipMark)) != std::string::npos;)
        text.replace(at, skipMark.size(), "<skip>");
    int status = 0;
    ASSERT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(30))) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << text;
    EXPECT_FALSE(skipShown) << "the sample's tests were shown as <skip>:\n" << text;
    EXPECT_NE(text.find("[  FAILED  ] SuiteSetUpFailureSample.RunsWhenItsSetUpPasses"), std::string::npos)
        << text;
    EXPECT_NE(text.find("the set-up of SuiteSetUpFailureSample failed"), std::string::npos) << text;
}

}  // namespace
