// The program's compiled-in pictures: the sizes and state strips the windows
// cut them by, flags in the country table's order on the image list's
// transparent colour, pictures a user must read drawn from real artwork, and
// a generator that gives the same bytes on every run.
#include <gtest/gtest.h>

#include <QFile>
#include <QSet>
#include <cstdlib>
#include <string>

#include "UiTestSupport.h"
#include "catalogue/CountryTable.h"
#include "ui/platform/Resources.h"

namespace {

const QRgb kMagenta = qRgb(255, 0, 255) & 0xFFFFFF;

int DistinctColours(const QImage& img, QRect area) {
    QSet<QRgb> seen;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) seen.insert(Px(img, x, y));
    return int(seen.size());
}

QByteArray ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(ProgramPictures, SizesAndStripsAsTheWindowsCutThem) {
    struct Case {
        int id, w, h;
        bool states;  // four stacked states: normal, hover, pressed, disabled
    } bitmaps[] = {
        {137, 128, 128, false},    {138, 128, 128, false}, {233, 128, 128, false},  // state pictures, logo
        {139, 16 * 41, 16, false},                                                  // one flag per country
        {153, 16 * 12, 16, false},                                                  // menu images 0..11
        {156, 16 * 5, 16, false},                                                   // proxy-mode types 0..4
        {243, 16, 16, false},      {244, 16, 16, false},                            // login user, password
        {235, 32, 128, true},      {236, 32, 128, true},   {237, 32, 128, true},   {238, 32, 128, true},
        {239, 32, 128, true},      {240, 32, 128, true},   {241, 32, 128, true},   {242, 32, 128, true},
        {251, 32, 128, true},      {246, 64, 112, true},   {247, 64, 112, true},   {248, 64, 112, true},
        {249, 64, 112, true},      {250, 64, 112, true},
    };
    for (const Case& c : bitmaps) {
        QImage img = LoadBitmapResource(c.id);
        ASSERT_FALSE(img.isNull()) << c.id;
        EXPECT_EQ(img.size(), QSize(c.w, c.h)) << c.id;
        if (!c.states) continue;
        int sh = c.h / 4;
        QSet<QByteArray> frames;
        for (int row = 0; row < 4; ++row) {
            QImage f = img.copy(0, row * sh, c.w, sh).convertToFormat(QImage::Format_RGB32);
            frames.insert(QByteArray(reinterpret_cast<const char*>(f.constBits()), f.sizeInBytes()));
        }
        EXPECT_EQ(frames.size(), 4) << c.id;
    }
    // Window and tray icons in 32 and 16 pixels, the node dialogs' button
    // icons at the buttons' 16 (their natural size is what the buttons draw);
    // all see-through around the picture.
    struct Icon {
        int id, largest;
    } icons[] = {{128, 32}, {228, 32}, {158, 32}, {149, 16}, {150, 16}, {159, 16}};
    for (const Icon& c : icons) {
        EXPECT_EQ(LoadIconResource(c.id).width(), c.largest) << c.id;
        for (int size : {c.largest, 16}) {
            int id = c.id;
            QImage icon = LoadIconResource(id, size);
            ASSERT_EQ(icon.size(), QSize(size, size)) << id;
            EXPECT_TRUE(icon.hasAlphaChannel()) << id;
            int clear = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) clear += qAlpha(icon.pixel(x, y)) == 0;
            EXPECT_GT(clear, 0) << id << " at " << size;
            EXPECT_LT(clear, size * size * 7 / 8) << id << " at " << size;
        }
    }
}

TEST(ProgramPictures, FlagsFollowTheCountryTableOnTheTransparentColour) {
    QImage strip = LoadBitmapResource(139);
    ASSERT_EQ(strip.width(), 16 * GetCountryCount());
    for (int i = 0; i < GetCountryCount(); ++i) {
        // A 16 x 11 flag two rows down; the rows around it vanish in the list.
        for (int x = i * 16; x < i * 16 + 16; ++x) {
            for (int y : {0, 1, 13, 14, 15})
                ASSERT_EQ(Px(strip, x, y), kMagenta) << "country " << i << " at " << x << "," << y;
            for (int y = 2; y < 13; ++y)
                ASSERT_NE(Px(strip, x, y), kMagenta) << "country " << i << " at " << x << "," << y;
        }
    }
    auto cell = [&](const char* code, int x, int y) {
        int i = GetCountryIndexByCode(code);
        EXPECT_GE(i, 0) << code;
        return QColor(strip.pixel(i * 16 + x, 2 + y));
    };
    // China: red field, yellow star top left; Japan: red disc on white;
    // United States: blue canton top left, red and white stripes at the right.
    QColor cnField = cell("CN", 12, 8), cnStar = cell("CN", 3, 3);
    EXPECT_GT(cnField.red(), 180);
    EXPECT_LT(cnField.green(), 80);
    EXPECT_GT(cnStar.green(), 150);
    EXPECT_GT(cnStar.red(), 180);
    QColor jpDisc = cell("JP", 8, 5), jpField = cell("JP", 2, 2);
    EXPECT_GT(jpDisc.red(), 150);
    EXPECT_LT(jpDisc.green(), 100);
    EXPECT_GT(jpField.lightness(), 200);
    QColor usCanton = cell("US", 2, 2);
    EXPECT_GT(usCanton.blue(), usCanton.red() + 40);
    QSet<QRgb> stripes;
    for (int y = 0; y < 11; ++y) stripes.insert(cell("US", 13, y).rgb());
    EXPECT_GE(stripes.size(), 2);
}

TEST(ProgramPictures, PicturesAUserReadsAreDrawnArtwork) {
    // Drawn artwork has soft edges and shading: many colours where a flat
    // placeholder shape has two or three.
    struct Case {
        int id;
        QRect area;
        int atLeast;
    } cases[] = {
        {233, QRect(16, 16, 96, 96), 60},  // the login window's logo
        {137, QRect(16, 16, 96, 96), 60}, {243, QRect(0, 0, 16, 16), 5},
        {244, QRect(0, 0, 16, 16), 5},    {239, QRect(6, 6, 20, 20), 8},  // account
        {240, QRect(6, 6, 20, 20), 8},                                    // settings
        {242, QRect(6, 6, 20, 20), 8},                                    // test
        {249, QRect(20, 4, 24, 20), 8},                                   // the agent window's settings
        {250, QRect(20, 4, 24, 20), 8},                                   // and account buttons
    };
    for (const Case& c : cases)
        EXPECT_GE(DistinctColours(LoadBitmapResource(c.id), c.area), c.atLeast) << c.id;
    // Settings, account and test show three different glyphs.
    QImage a = LoadBitmapResource(239).copy(0, 0, 32, 32), s = LoadBitmapResource(240).copy(0, 0, 32, 32),
           t = LoadBitmapResource(242).copy(0, 0, 32, 32);
    EXPECT_NE(a, s);
    EXPECT_NE(a, t);
    EXPECT_NE(s, t);
    // The tray tells connected from disconnected at a glance: colour against grey.
    QImage on = LoadIconResource(128, 16), off = LoadIconResource(228, 16);
    int colourful = 0, grey = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            colourful += qAlpha(on.pixel(x, y)) > 128 && QColor(on.pixel(x, y)).hsvSaturation() > 100;
            grey += qAlpha(off.pixel(x, y)) > 128 && QColor(off.pixel(x, y)).hsvSaturation() > 40;
        }
    EXPECT_GT(colourful, 60);
    EXPECT_EQ(grey, 0);
}

TEST(ProgramPictures, GenerationGivesTheSameBytesEveryRun) {
    std::string dir = MakeTempFolder();
    std::string gen = std::string("/usr/bin/python3 ") + LARKMOOR_SOURCE_DIR + "/tools/gen-resources.py";
    for (const char* run : {"/a", "/b"}) {
        std::string cmd =
            gen + " --source " + dir + run + "/ResourceData.cpp --skins " + dir + run + "/skins";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    QByteArray first = ReadAll(dir + "/a/ResourceData.cpp");
    EXPECT_GT(first.size(), 100000);
    EXPECT_EQ(first, ReadAll(dir + "/b/ResourceData.cpp"));
    // What the program carries is what the generator makes.
    EXPECT_EQ(first, ReadAll(std::string(LARKMOOR_BINARY_DIR) + "/generated/ui/ResourceData.cpp"));
    for (const char* f : {"res.ini", "dialog-title.bmp", "dialog-sysbutton.bmp", "left-right-border.bmp",
                          "bottom-border.bmp", "button.bmp", "checkbox.bmp"}) {
        QByteArray skin = ReadAll(dir + "/a/skins/default/" + f);
        EXPECT_FALSE(skin.isEmpty()) << f;
        EXPECT_EQ(skin, ReadAll(dir + "/b/skins/default/" + f)) << f;
    }
    RemoveTree(dir);
}
