// A console signal reaches the loop as a completion; finishing the signal
// restores the previous dispositions, so nothing is posted afterwards.
#include <gtest/gtest.h>

#include <signal.h>

#include "EngineTestSupport.h"
#include "engine/system/BSignal.h"
#include "platform/process/EndSignals.h"
#include "tests/support/ChildReport.h"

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

// The program reads its end signals with one reader of its own
// (EndSignals.h) and runs the engine inside it: there the engine installs
// no handler beside that reader.
TEST_F(BSignalTest, InstallsNoHandlerWhereTheProcessReadsItsEndSignals) {
    // In a child: the reader, once started, lasts as long as the process.
    ChildReport child = RunInChild([&](std::string& out) {
        if (!platform::ReadEndSignalsFromStart(nullptr)) return 1;
        struct sigaction before[2]{};
        sigaction(SIGINT, nullptr, &before[0]);
        sigaction(SIGTERM, nullptr, &before[1]);
        if (!BSignal_Init(
                &reactor, [](void*) {}, nullptr))
            return 2;
        struct sigaction after[2]{};
        sigaction(SIGINT, nullptr, &after[0]);
        sigaction(SIGTERM, nullptr, &after[1]);
        for (int i : {0, 1})
            out += std::string(i ? "SIGTERM" : "SIGINT") +
                   (after[i].sa_handler == before[i].sa_handler ? "=kept\n" : "=taken by the engine\n");
        BSignal_Finish();
        return 0;
    });
    ASSERT_TRUE(child.exitedWithZero) << child.text;
    EXPECT_EQ(child.text, "SIGINT=kept\nSIGTERM=kept\n");
}

}  // namespace
