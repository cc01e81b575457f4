// Skin loading: res.ini values, bitmap cuts, sections that load alone.
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/platform/SysColors.h"
#include "ui/skin/SkinResources.h"

namespace {

// Each instance owns a fresh temporary root, and the skin named "s" sits in its "s" subfolder; the
// destructor removes the whole root.
struct SkinFolder {
    std::string root = MakeTempFolder();
    std::string dir() const { return root + "/s"; }
    ~SkinFolder() { RemoveTree(root); }
    void Load() {
        // Resetting first keeps a skin loaded by an earlier test from surviving, since a load that
        // finds no res.ini leaves the earlier skin in place.
        SkinReset();
        SkinSetRoot(QString::fromStdString(root).toStdWString().c_str());
        SkinLoad(L"s");
    }
    // The system-button bitmap is cut into a 4 by 3 grid, so the default 104 x 63 gives cells of
    // 26 x 21.
    void DialogBitmaps(int sysW = 104, int sysH = 63) {
        WriteSolidBmp(dir() + "/dialog-title.bmp", 13, 30, qRgb(10, 20, 30));
        WriteSolidBmp(dir() + "/dialog-sysbutton.bmp", sysW, sysH, qRgb(1, 2, 3));
        WriteSolidBmp(dir() + "/left-right-border.bmp", 6, 2, qRgb(4, 5, 6));
        WriteSolidBmp(dir() + "/bottom-border.bmp", 7, 4, qRgb(7, 8, 9));
    }
};

}  // namespace

// Each part is cut to a byte, so 256 reads as 0 and -1 as 255, and an empty part reads as 0; only
// exactly three parts succeed.
TEST(Skin, ParseColorTable) {
    struct Case {
        const wchar_t* text;
        int ok;
        COLORREF out;
    } cases[] = {
        {L"255,0,0", 1, RGB(255, 0, 0)}, {L"0,128,255", 1, RGB(0, 128, 255)}, {L"256,0,0", 1, RGB(0, 0, 0)},
        {L"-1,0,0", 1, RGB(255, 0, 0)},  {L"1,,3", 1, RGB(1, 0, 3)},          {L" 7x,8,9", 1, RGB(7, 8, 9)},
        {L"0,128", 0, 0x123456},         {L"1,2,3,4", 0, 0x123456},           {L"", 0, 0x123456},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a failed parse leaves the output untouched.
        COLORREF color = 0x123456;
        EXPECT_EQ(SkinParseColor(c.text, &color), c.ok) << QString::fromWCharArray(c.text).toStdString();
        EXPECT_EQ(color, c.out) << QString::fromWCharArray(c.text).toStdString();
    }
}

TEST(Skin, DialogSectionCutsAndOffsets) {
    SkinFolder f;
    f.DialogBitmaps(104, 63);
    // "corner_width=" and "title_text_top=7x" check that an empty value reads as 0 and trailing
    // junk after the digits is ignored.
    WriteFile(f.dir() + "/res.ini",
              "[dialog]\ntitle_left_width=5\ntitle_mid_width=3\ntitle_right_width=6\ncorner_width=\n"
              "title_text_top=7x\ntitle_text_color=0,128,255\nbackground_color=1,2,3\n");
    f.Load();
    const SkinDialogSection& d = g_skin().dialog;
    ASSERT_TRUE(g_skin().dialogLoaded);
    EXPECT_EQ(d.cellWidth, 26);
    EXPECT_EQ(d.cellHeight, 21);
    // The three button offsets are each 27 apart: 33, 60, 87.
    EXPECT_EQ(d.closeOffset, 33);
    EXPECT_EQ(d.maximizeOffset, 60);
    EXPECT_EQ(d.minimizeOffset, 87);
    EXPECT_EQ(d.cornerWidth, 0);
    EXPECT_EQ(d.titleTextTop, 7);
    EXPECT_EQ(d.systemButtonTop, 1);
    EXPECT_EQ(d.titleTextColor, RGB(0, 128, 255));
    // Expected 3 with the 6-pixel-wide left-right-border written above.
    EXPECT_EQ(d.BorderWidth(), 3);
    // Taken from the title and bottom bitmaps' heights, 30 and 4.
    EXPECT_EQ(d.titleHeight, 30);
    EXPECT_EQ(d.bottomHeight, 4);
    EXPECT_TRUE(d.hasBackgroundBrush);
    EXPECT_EQ(d.backgroundColor, RGB(1, 2, 3));
    // Without a button, check box or edit file those sections fall back;
    // the edit section has no file and always loads.
    EXPECT_FALSE(g_skin().buttonLoaded);
    EXPECT_FALSE(g_skin().checkBoxLoaded);
}

// A 105 x 64 system-button bitmap still gives 26 x 21 cells because the remainder is dropped
// (105/4, 64/3).
TEST(Skin, OddSizesAndABackgroundBitmap) {
    SkinFolder f;
    f.DialogBitmaps(105, 64);
    WriteSolidBmp(f.dir() + "/background.bmp", 8, 8, qRgb(9, 9, 9));
    WriteFile(f.dir() + "/res.ini",
              "[dialog]\ntitle_left_width=1\ntitle_mid_width=1\ntitle_right_width=1\ntitle_text_color=0,128\n"
              "background_color=1,2,3\n");
    f.Load();
    EXPECT_EQ(g_skin().dialog.cellWidth, 26);
    EXPECT_EQ(g_skin().dialog.cellHeight, 21);
    // "0,128" has only two parts, so the caption-text system colour is used.
    EXPECT_EQ(g_skin().dialog.titleTextColor, GetSysColor(COLOR_CAPTIONTEXT));
    // With background.bmp present, background_color gives no brush even though it parses.
    EXPECT_FALSE(g_skin().dialog.hasBackgroundBrush);
    EXPECT_FALSE(g_skin().dialog.background.isNull());
}

TEST(Skin, MissingRequiredKeyLeavesTheSectionUnloaded) {
    SkinFolder f;
    f.DialogBitmaps();
    // title_right_width is absent, which is enough to leave the dialog section unloaded.
    WriteFile(f.dir() + "/res.ini", "[dialog]\ntitle_left_width=1\ntitle_mid_width=1\n");
    f.Load();
    EXPECT_FALSE(g_skin().dialogLoaded);
}

TEST(Skin, CheckBoxSectionLoadsAlone) {
    SkinFolder f;
    WriteFile(f.dir() + "/res.ini", "[checkbox]\ncheckbox_text_color=10,20,30\n");
    WriteSolidBmp(f.dir() + "/checkbox.bmp", 112, 14, qRgb(1, 1, 1));
    f.Load();
    EXPECT_FALSE(g_skin().dialogLoaded);
    EXPECT_FALSE(g_skin().buttonLoaded);
    EXPECT_TRUE(g_skin().checkBoxLoaded);
    // 112 / 8 states = 14.
    EXPECT_EQ(g_skin().checkBox.cellWidth, 14);
    EXPECT_EQ(g_skin().checkBox.textColor, RGB(10, 20, 30));
}

// The widths 4 + 2 + 5 add up to the 11-pixel bitmap width, the same rule
// GeneratedDefaultSkinShape checks.
TEST(Skin, ButtonSectionWidthsAndColours) {
    SkinFolder f;
    WriteSolidBmp(f.dir() + "/button.bmp", 11, 96, qRgb(1, 1, 1));
    WriteFile(
        f.dir() + "/res.ini",
        "[button]\nbutton_left_width=4\nbutton_mid_width=2\nbutton_right_width=5\nbutton_center_text=no\n"
        "button_push_color=9,8,7\n[edit]\nedit_mid_color=1,2,3\nedit_up_color=bad\n");
    f.Load();
    ASSERT_TRUE(g_skin().buttonLoaded);
    // 96 / 4 states = 24.
    EXPECT_EQ(g_skin().button.stateHeight, 24);
    EXPECT_EQ(g_skin().button.leftWidth, 4);
    EXPECT_EQ(g_skin().button.centerText, 0);
    EXPECT_EQ(g_skin().button.pushColor, RGB(9, 8, 7));
    // An unset text colour falls back to the system button-text colour.
    EXPECT_EQ(g_skin().button.normalColor, GetSysColor(COLOR_BTNTEXT));
    EXPECT_EQ(g_skin().edit.midColor, RGB(1, 2, 3));
    // "bad" fails to parse, so the edit section keeps its built-in default.
    EXPECT_EQ(g_skin().edit.upColor, RGB(240, 189, 136));
}

TEST(Skin, ALoadWithoutResIniKeepsTheEarlierSkin) {
    LoadDefaultSkin();
    // A folder without res.ini and a null name both return 0.
    EXPECT_EQ(SkinLoad(L"no-such-skin"), 0);
    EXPECT_TRUE(g_skin().dialogLoaded);
    EXPECT_TRUE(g_skin().buttonLoaded);
    EXPECT_EQ(SkinLoad(nullptr), 0);
}

TEST(Skin, GeneratedDefaultSkinShape) {
    LoadDefaultSkin();
    const SkinDialogSection& d = g_skin().dialog;
    EXPECT_EQ(d.cellWidth * 4, d.sysButtonWidth);
    EXPECT_EQ(d.cellHeight * 3, d.sysButtonHeight);
    EXPECT_EQ(d.titleLeftWidth + d.titleMidWidth + d.titleRightWidth, d.titleWidth);
    EXPECT_EQ(g_skin().button.leftWidth + g_skin().button.midWidth + g_skin().button.rightWidth,
              g_skin().button.width);
    EXPECT_EQ(g_skin().checkBox.cellWidth * 8, g_skin().checkBox.width);
}
