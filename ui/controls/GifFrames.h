// Splitting an animated GIF into one small GIF per frame, the way the
// animated picture control feeds its frames to the image decoder: the
// file's header, screen descriptor and global colour table, the frame's own
// blocks (graphic control extension through image), and a trailer.
//
// Every read is bounds-checked against the data's size: a block that does
// not end inside the data stops the walk, so a cut or hostile file gives
// fewer frames, never a read past its end. No allocation but the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct GifScreen {
    int width = 0, height = 0;
    size_t globalTableSize = 0;  // bytes
    bool hasBackground = false;
    uint8_t backgroundRgb[3] = {255, 255, 255};
    size_t firstBlock = 0;  // 13 + table size
};

struct GifFrame {
    std::vector<uint8_t> gif;  // a complete one-frame GIF
    int left = 0, top = 0, width = 0, height = 0;
    uint32_t delay = 0xFFFFFFFF;  // hundredths; all ones without a control extension
    int disposal = 0;
};

// False when the data is not "GIF..." or too short for its screen.
bool ReadGifScreen(const uint8_t* data, size_t size, GifScreen* screen);
// The number of frames the walk finds.
int CountGifFrames(const uint8_t* data, size_t size, const GifScreen& screen);
std::vector<GifFrame> ExtractGifFrames(const uint8_t* data, size_t size, const GifScreen& screen);
