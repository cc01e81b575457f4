/*
 * Checks three helpers: latency maps to a grade and a colour in bands of 100, ShowMessageBox
 * passes UTF-8 text to whichever sink is installed and returns that sink's answer, and
 * ResolveHostToIPv4 passes dotted addresses through and resolves names only inside a private
 * network namespace.
 */
#include "foundation/SharedHelpers.h"

#include <gtest/gtest.h>

#include "platform/desktop/MessageBoxSink.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

TEST(SharedHelpers, LatencyGradeAndColour) {
    struct Case {
        int latency, grade;
        uint32_t colour;
    };
    // Each band includes its upper end: 0 and below give grade 0, 1 to 100 give grade 5, each
    // further 100 is one grade lower, and everything past 400 is grade 1. The colour changes
    // exactly where the grade does.
    const Case cases[] = {
        {-3, 0, 0x00FFFFFF},  {0, 0, 0x00FFFFFF},   {1, 5, 0x0038FF32},   {100, 5, 0x0038FF32},
        {101, 4, 0x00A2FF9F}, {200, 4, 0x00A2FF9F}, {201, 3, 0x00AED2FF}, {300, 3, 0x00AED2FF},
        {301, 2, 0x005BA4FF}, {400, 2, 0x005BA4FF}, {401, 1, 0x004A86FF}, {100000, 1, 0x004A86FF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetLatencyGrade(c.latency), c.grade) << c.latency;
        EXPECT_EQ(GetLatencyColor(c.latency), c.colour) << c.latency;
    }
}

TEST(SharedHelpers, MessageBoxGoesThroughTheSink) {
    platform::RecordingMessageBoxSink sink(platform::IDNO);
    platform::ScopedMessageBoxSink scope(&sink);
    // The recording sink answers IDNO to every box, so each call returns it whatever the text or
    // type.
    EXPECT_EQ(ShowMessageBox("", platform::MB_OK), platform::IDNO);
    EXPECT_EQ(ShowMessageBox("caf\xC3\xA9", platform::MB_YESNO | platform::MB_ICONERROR), platform::IDNO);
    EXPECT_EQ(ShowMessageBox("\xFF bad", 0), platform::IDNO);
    EXPECT_EQ(ShowMessageBox(nullptr, 0), platform::IDNO);
    auto boxes = sink.Boxes();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].text, L"");
    // With no caption given, every box gets the same fixed caption.
    EXPECT_EQ(boxes[0].caption, L"Larkmoor");
    EXPECT_EQ(boxes[1].text, L"caf\u00E9");
    EXPECT_EQ(boxes[1].type, platform::MB_YESNO | platform::MB_ICONERROR);
    EXPECT_EQ(boxes[2].text, L"") << "text that is not UTF-8 shows as empty";
    EXPECT_EQ(boxes[3].text, L"");
}

TEST(SharedHelpers, ResolveHostToIPv4) {
    EXPECT_EQ(ResolveHostToIPv4("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(ResolveHostToIPv4(""), "");
    // Name look-ups run in a namespace of their own: no query leaves the host.
    EXPECT_EQ(RunInOwnNetNamespace([] {
                  // Returning __LINE__ makes a failure name the check that failed as the namespace
                  // run's result.
                  if (ResolveHostToIPv4("localhost") != "127.0.0.1") return __LINE__;
                  if (!ResolveHostToIPv4("no-such-host.invalid").empty()) return __LINE__;
                  return 0;
              }),
              0);
}

}  // namespace
