// A console signal reaches the loop as a completion; finishing the signal
// restores the previous dispositions, so nothing is posted afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include "EngineTestSupport.h"
#include "engine/system/BSignal.h"

using enginetest::ReactorFixture;

namespace {

class BSignalTest : public ReactorFixture {};

TEST_F(BSignalTest, SignalRunsTheHandlerOnTheLoopAndFinishUnregisters) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved_int, saved_term;
    sigaction(SIGINT, &ignore, &saved_int);
    sigaction(SIGTERM, &ignore, &saved_term);

    int calls = 0;
    struct Ctx {
        BReactor* r;
        int* calls;
    } ctx{&reactor, &calls};
    ASSERT_TRUE(BSignal_Init(
        &reactor,
        [](void* u) {
            Ctx* c = (Ctx*)u;
            ++*c->calls;
            BReactor_Quit(c->r, 0);
        },
        &ctx));
    raise(SIGINT);
    EXPECT_EQ(0, Run(3000));
    EXPECT_EQ(1, calls);

    BSignal_Finish();
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    raise(SIGTERM);  // ignored by the restored disposition
    EXPECT_EQ(-1, Run(50));
    EXPECT_EQ(1, calls);

    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
