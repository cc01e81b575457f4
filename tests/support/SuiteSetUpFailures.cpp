// Linked into every test program. After a suite's set-up fails, GoogleTest
// runs none of its tests and reports each as skipped; CTest then counts
// them among the skips it shows as passing, and a fixture server that never
// started goes unseen. Each such test is failed instead, naming why.
#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite != nullptr && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "the set-up of " << suite->name() << " failed (above), so this test did not run";
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
    return true;
}();

}  // namespace
