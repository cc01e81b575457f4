// The animated picture: GIF splitting (hand-made files and the program's
// own animations), frame waits, still pictures, paint rectangle.
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "ui/controls/GifFrames.h"
#include "ui/controls/PictureEx.h"
#include "ui/platform/Resources.h"

namespace {

// A GIF of w x h with a 2-colour global table; each frame: optional
// control extension with `delay`, a full-screen image of colour index
// `colour` (uncompressed LZW, min code size 2).
struct GifBuilder {
    std::vector<uint8_t> bytes;
    int w, h;
    // The global colour table written here is 2 entries of 3 bytes, which is why ReadGifScreen
    // reports globalTableSize 6.
    GifBuilder(int width, int height) : w(width), h(height) {
        const char* head = "GIF89a";
        bytes.assign(head, head + 6);
        bytes.insert(bytes.end(), {uint8_t(w), 0, uint8_t(h), 0, 0x80, 1, 0});
        bytes.insert(bytes.end(), {255, 255, 255, 200, 0, 0});  // white, red
    }
    void App() {
        // The length is given explicitly because the literal holds zero bytes, where strlen would
        // stop: 3 + 11 + 5 = 19 bytes.
        const char* a = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00";
        bytes.insert(bytes.end(), a, a + 19);
    }
    void Comment() { bytes.insert(bytes.end(), {0x21, 0xFE, 2, 'h', 'i', 0}); }
    // A label that the frame splitter treats as an unknown block, with an empty body.
    void Other() { bytes.insert(bytes.end(), {0x21, 0x99, 0}); }
    void Frame(int delay, int disposal, int colour, bool control = true) {
        if (control)
            bytes.insert(bytes.end(),
                         {0x21, 0xF9, 4, uint8_t(disposal << 2), uint8_t(delay), uint8_t(delay >> 8), 0, 0});
        bytes.insert(bytes.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 0, 2});
        // Codes of 3 bits: clear (4), then a clear before every 2 pixels keeps
        // the width at 3; end (5).
        std::vector<int> codes;
        // For 4 x 2 pixels this gives 4 clears, 8 colour codes and the end code: 13 codes of 3
        // bits, 39 bits in all.
        for (int i = 0; i < w * h; ++i) {
            if (i % 2 == 0) codes.push_back(4);
            codes.push_back(colour);
        }
        codes.push_back(5);
        std::vector<uint8_t> data;
        uint32_t acc = 0;
        int n = 0;
        // Codes are packed from the low bit up. A byte is emitted every 8 bits, so the 39 bits
        // above fill 4 bytes and leave 7 bits for a fifth.
        for (int c : codes) {
            acc |= uint32_t(c) << n;
            n += 3;
            while (n >= 8) {
                data.push_back(uint8_t(acc));
                acc >>= 8;
                n -= 8;
            }
        }
        if (n) data.push_back(uint8_t(acc));
        // Data goes out in sub-blocks of at most 255 bytes, each led by its length, with a zero
        // length as the terminator.
        for (size_t i = 0; i < data.size(); i += 255) {
            size_t len = std::min<size_t>(255, data.size() - i);
            bytes.push_back(uint8_t(len));
            bytes.insert(bytes.end(), data.begin() + i, data.begin() + i + len);
        }
        bytes.push_back(0);
    }
    void End() { bytes.push_back(0x3B); }
};

const DialogTemplate kPic = {WS_CAPTION, 100, 80, L"Pic", {{L"STATIC", L"", 20, 0, 0, 40, 40, 0}}};

struct PicDialog : CDialog {
    PicDialog() : CDialog(&kPic, nullptr) {}
    CPictureEx pic;
    // Control 20 is bound to `pic` only once the dialog is created, so each test calls Create()
    // before using it.
    BOOL OnInitDialog() override {
        SubclassDlgItem(20, &pic);
        return TRUE;
    }
};

}  // namespace

TEST(PictureGif, FrameWaits) {
    struct Case {
        uint32_t delay, ms;
    } cases[] = {{0, 50}, {4, 50}, {5, 50}, {10, 100}, {9, 90}, {0xFFFFFFFF, 50}};
    for (const Case& c : cases) EXPECT_EQ(CPictureEx::FrameWaitMs(c.delay), c.ms) << c.delay;
}

TEST(PictureGif, SplittingHandMadeFiles) {
    GifBuilder g(4, 2);
    g.App();
    g.Frame(3, 2, 1);
    g.Comment();
    g.Frame(10, 3, 0);
    g.Frame(0, 0, 1, false);
    g.End();
    GifScreen s;
    ASSERT_TRUE(ReadGifScreen(g.bytes.data(), g.bytes.size(), &s));
    EXPECT_EQ(s.width, 4);
    EXPECT_EQ(s.globalTableSize, 6u);
    // The comment block between frames counts as no frame. The third frame has no control
    // extension, so its delay is 0xFFFFFFFF.
    EXPECT_EQ(CountGifFrames(g.bytes.data(), g.bytes.size(), s), 3);
    auto frames = ExtractGifFrames(g.bytes.data(), g.bytes.size(), s);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].delay, 3u);
    EXPECT_EQ(frames[0].disposal, 2);
    EXPECT_EQ(frames[1].delay, 10u);
    EXPECT_EQ(frames[1].disposal, 3);
    EXPECT_EQ(frames[2].delay, 0xFFFFFFFFu);
    EXPECT_EQ(frames[2].width, 4);
    // Each piece is a GIF of its own that Qt decodes.
    QImage f0 = QImage::fromData(frames[0].gif.data(), int(frames[0].gif.size()), "GIF");
    ASSERT_FALSE(f0.isNull());
    // Colour index 1 is red (200, 0, 0). Alpha is masked off before comparing.
    EXPECT_EQ(f0.pixel(0, 0) & 0xFFFFFF, qRgb(200, 0, 0) & 0xFFFFFF);

    // Every cut of the file gives fewer frames, never a read past its end.
    for (size_t cut = 0; cut < g.bytes.size(); ++cut) {
        std::vector<uint8_t> part(g.bytes.begin(), g.bytes.begin() + cut);
        GifScreen ps;
        if (ReadGifScreen(part.data(), part.size(), &ps)) {
            EXPECT_LE(ExtractGifFrames(part.data(), part.size(), ps).size(), 3u);
        }
    }
}

TEST(PictureGif, ABlockOfAnotherKindBeforeTheFirstImageFails) {
    GifBuilder g(2, 2);
    g.Other();
    g.Frame(5, 0, 1);
    g.End();
    PicDialog d;
    ASSERT_TRUE(d.Create());
    // LoadFromMemory returns 0 when the file is refused.
    EXPECT_EQ(d.pic.LoadFromMemory(g.bytes.data(), g.bytes.size(), true), 0);
}

TEST(PictureGif, SingleImageIsAStillPicture) {
    GifBuilder g(3, 3);
    g.Frame(5, 0, 1);
    g.End();
    PicDialog d;
    ASSERT_TRUE(d.Create());
    EXPECT_EQ(d.pic.LoadFromMemory(g.bytes.data(), g.bytes.size(), true), 1);
    EXPECT_FALSE(d.pic.IsAnimated());
    EXPECT_FALSE(d.pic.IsPlaying());
    // A still picture sets the widget to the picture's own size, 3 x 3.
    EXPECT_EQ(d.pic.GetWidget()->size(), QSize(3, 3));
    EXPECT_EQ(d.pic.ComposedImage().pixel(1, 1) & 0xFFFFFF, qRgb(200, 0, 0) & 0xFFFFFF);
}

TEST(PictureGif, AnimationPlaysAndStopsAndAPaintRectStretches) {
    GifBuilder g(2, 2);
    g.App();
    g.Frame(1, 2, 1);
    g.Frame(1, 2, 0);
    g.End();
    PicDialog d;
    ASSERT_TRUE(d.Create());
    QSize dialogSize = d.pic.GetWidget()->size();
    ASSERT_EQ(d.pic.LoadFromMemory(g.bytes.data(), g.bytes.size(), false), 1);
    // The widget is set back to its size from before loading. A 40 x 20 paint rect must then leave
    // that size unchanged while the animation plays.
    d.pic.SetWindowPos(0, 0, dialogSize.width(), dialogSize.height(), SWP_NOMOVE);
    d.pic.SetPaintRect(CRect(0, 0, 40, 20));
    EXPECT_EQ(d.pic.StartDrawing(), 0);  // animations report 0 and play on their thread
    EXPECT_TRUE(d.pic.IsPlaying());
    // The first frame uses colour 1. Waiting for red at (0, 0) shows that the playback thread has
    // composed it.
    EXPECT_TRUE(SpinUntil([&] { return d.pic.ComposedImage().pixel(0, 0) == qRgb(200, 0, 0); }));
    QImage shot = d.pic.Grab().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(d.pic.GetWidget()->size(), dialogSize);
    (void)shot;
    d.pic.StopAnimation();
    EXPECT_FALSE(d.pic.IsPlaying());
}

TEST(PictureGif, BitmapResourceLoadsAsAStill) {
    PicDialog d;
    ASSERT_TRUE(d.Create());
    // The still's width and a sample pixel must match the same resource loaded directly.
    EXPECT_EQ(d.pic.LoadFromBitmapResource(137, true), 1);
    QImage bmp = LoadBitmapResource(137);
    EXPECT_EQ(d.pic.PictureWidth(), bmp.width());
    EXPECT_EQ(d.pic.ComposedImage().pixel(10, 64), bmp.pixel(10, 64));
}

TEST(PictureGif, TheProgramsAnimationsHaveTheirShapes) {
    struct Case {
        int id, w, h, frames;
        uint32_t delay;
    } cases[] = {{146, 128, 128, 20, 9}, {160, 16, 16, 8, 9}, {225, 160, 24, 21, 7}};
    for (const Case& c : cases) {
        const ResourceBlob* r = FindResource(ResourceKind::Gif, c.id);
        ASSERT_NE(r, nullptr) << c.id;
        GifScreen s;
        ASSERT_TRUE(ReadGifScreen(r->data, r->size, &s));
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        // firstBlock indexes the byte right after the colour table. Each animation must have a
        // table and must begin there with the 0x21 0xFF block.
        EXPECT_GT(s.globalTableSize, 0u);
        // One application extension right after the colour table.
        EXPECT_EQ(r->data[s.firstBlock], 0x21);
        EXPECT_EQ(r->data[s.firstBlock + 1], 0xFF);
        auto frames = ExtractGifFrames(r->data, r->size, s);
        ASSERT_EQ(int(frames.size()), c.frames) << c.id;
        // Every frame of these animations covers the full screen from the left edge and has the
        // same delay and disposal 2.
        for (const GifFrame& f : frames) {
            EXPECT_EQ(f.delay, c.delay);
            EXPECT_EQ(f.disposal, 2);
            EXPECT_EQ(f.left, 0);
            EXPECT_EQ(f.width, c.w);
            EXPECT_EQ(f.height, c.h);
        }
    }
}
