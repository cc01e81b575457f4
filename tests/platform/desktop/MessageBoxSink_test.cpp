/*
 * Checks that, with no sink in place, a message box gets the answer of its style's first button.
 * It also checks that scoped sinks nest: the innermost sink answers and records each box, and once
 * it goes out of scope the sink below answers again.
 */
#include "platform/desktop/MessageBoxSink.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBoxSink, DefaultAnswersWithTheFirstButtonAndSinksNest) {
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_OK | platform::MB_ICONERROR), platform::IDOK);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_YESNO), platform::IDYES);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_RETRYCANCEL), platform::IDRETRY);
    EXPECT_EQ(platform::ShowPlatformMessageBox(L"to stderr", L"Larkmoor", platform::MB_YESNOCANCEL),
              platform::IDYES);

    // The inner sink answers every box with IDCANCEL, while the test expects the outer one to
    // answer OK for MB_OKCANCEL, as the default would.
    platform::RecordingMessageBoxSink outer, inner(platform::IDCANCEL);
    {
        platform::ScopedMessageBoxSink a(&outer);
        {
            platform::ScopedMessageBoxSink b(&inner);
            EXPECT_EQ(platform::ShowPlatformMessageBox(L"i", L"c", platform::MB_OKCANCEL),
                      platform::IDCANCEL);
        }
        EXPECT_EQ(platform::ShowPlatformMessageBox(L"o", L"c", platform::MB_OKCANCEL), platform::IDOK);
    }
    EXPECT_EQ(inner.Boxes().size(), 1u);
    ASSERT_EQ(outer.Boxes().size(), 1u);
    EXPECT_EQ(outer.Boxes()[0].text, L"o");
    outer.Clear();
    EXPECT_TRUE(outer.Boxes().empty());
}

}  // namespace
