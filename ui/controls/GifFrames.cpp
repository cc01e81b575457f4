/*
 * Walks the block stream of a GIF held in memory, from just after the global colour table, to
 * count its frames or cut them out. KindAt names the block at an offset and BlockLength measures
 * it, with SubBlocks for the data sub-blocks. NextFrame strings these into one frame step that
 * skips application and comment blocks, takes an optional graphic control extension and ends at an
 * image or plain text block. ExtractGifFrames reads delay, disposal and placement from each
 * frame's bytes and wraps them in the file's own prefix and a trailer.
 */
#include "ui/controls/GifFrames.h"

namespace {

enum class Block { Application, Comment, Control, PlainText, Image, Trailer, Other };

Block KindAt(const uint8_t* d, size_t size, size_t o) {
    if (o >= size) return Block::Other;
    // 0x21 starts an extension whose label byte follows; 0x2C is an image descriptor and 0x3B the
    // trailer.
    if (d[o] == 0x21) {
        if (o + 1 >= size) return Block::Other;
        switch (d[o + 1]) {
            case 0xFF:
                return Block::Application;
            case 0xFE:
                return Block::Comment;
            case 0xF9:
                return Block::Control;
            case 0x01:
                return Block::PlainText;
            default:
                return Block::Other;
        }
    }
    if (d[o] == 0x2C) return Block::Image;
    if (d[o] == 0x3B) return Block::Trailer;
    return Block::Other;
}

// Length of the data sub-blocks from o up to and including the terminator;
// 0 when they do not end inside the data.
size_t SubBlocks(const uint8_t* d, size_t size, size_t o) {
    // Each sub-block is a length byte and that many bytes: for 3,a,b,c,0 the loop adds 4, then 1,
    // and returns 5.
    size_t n = 0;
    for (;;) {
        if (o + n >= size) return 0;
        size_t len = d[o + n];
        n += len + 1;
        if (len == 0) return n;
    }
}

// Length of the block at o; 0 when it cannot be skipped (not positive or
// not ending within the data).
size_t BlockLength(const uint8_t* d, size_t size, size_t o) {
    size_t n = 0;
    switch (KindAt(d, size, o)) {
        case Block::Application: {
            // 14 bytes come before the sub-blocks: introducer, label, the block size byte and its
            // 11 bytes.
            size_t s = SubBlocks(d, size, o + 14);
            n = s ? 14 + s : 0;
            break;
        }
        case Block::Comment: {
            size_t s = SubBlocks(d, size, o + 2);
            n = s ? 2 + s : 0;
            break;
        }
        case Block::Control:
            // Fixed size: introducer, label, size byte, four data bytes and a terminator.
            n = 8;
            break;
        case Block::PlainText: {
            size_t s = SubBlocks(d, size, o + 15);
            n = s ? 15 + s : 0;
            break;
        }
        case Block::Image: {
            if (o + 10 > size) return 0;
            uint8_t packed = d[o + 9];
            // Bit 7 of the packed byte flags a local colour table of 3 × 2^(N+1) bytes, N being
            // its low three bits, so 0x87 gives 768. The extra 1 is the LZW code size byte that
            // precedes the image data.
            size_t table = (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0;
            size_t s = SubBlocks(d, size, o + 10 + table + 1);
            n = s ? 10 + table + 1 + s : 0;
            break;
        }
        case Block::Trailer:
            n = 1;
            break;
        case Block::Other:
            return 0;
    }
    return (n > 0 && o + n <= size) ? n : 0;
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// One step of the walk from *o. Fills the frame's byte range (and its
// control extension offset, or SIZE_MAX) and moves *o past it; false when
// no frame follows.
bool NextFrame(const uint8_t* d, size_t size, size_t* o, size_t* start, size_t* end, size_t* control) {
    for (;;) {
        Block k = KindAt(d, size, *o);
        if (k != Block::Application && k != Block::Comment) break;
        size_t n = BlockLength(d, size, *o);
        if (!n) return false;
        *o += n;
    }
    Block k = KindAt(d, size, *o);
    *control = SIZE_MAX;
    *start = *o;
    // A frame's range starts at its control extension when it has one, so any comments between
    // that and the image are copied with the frame.
    if (k == Block::Control) {
        *control = *o;
        *o += 8;
        if (*o > size) return false;
        for (;;) {
            Block e = KindAt(d, size, *o);
            if (e != Block::Application && e != Block::Comment) break;
            size_t n = BlockLength(d, size, *o);
            if (!n) return false;
            *o += n;
        }
        k = KindAt(d, size, *o);
    }
    // A trailer, an unknown or cut block, or a control extension not followed by an image or plain
    // text block ends the walk.
    if (k != Block::Image && k != Block::PlainText) return false;
    size_t n = BlockLength(d, size, *o);
    if (!n) return false;
    *o += n;
    *end = *o;
    return true;
}

}  // namespace

bool ReadGifScreen(const uint8_t* data, size_t size, GifScreen* screen) {
    // Only the first three signature bytes are checked; 13 bytes cover the six-byte signature and
    // version and the seven-byte screen descriptor.
    if (!data || size < 13 || data[0] != 'G' || data[1] != 'I' || data[2] != 'F') return false;
    const uint8_t* lsd = data + 6;
    screen->width = U16(lsd);
    screen->height = U16(lsd + 2);
    uint8_t packed = lsd[4];
    screen->globalTableSize = (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0;
    screen->firstBlock = 13 + screen->globalTableSize;
    if (screen->firstBlock > size) return false;
    // The background index counts only when its colour lies inside the global table: a 768-byte
    // table admits index 255, since 255 × 3 + 3 = 768.
    screen->hasBackground = screen->globalTableSize > 0 && size_t(lsd[5]) * 3 + 3 <= screen->globalTableSize;
    if (screen->hasBackground)
        for (int i = 0; i < 3; ++i) screen->backgroundRgb[i] = data[13 + lsd[5] * 3 + i];
    return true;
}

int CountGifFrames(const uint8_t* data, size_t size, const GifScreen& screen) {
    size_t o = screen.firstBlock, start, end, control;
    int count = 0;
    while (NextFrame(data, size, &o, &start, &end, &control)) ++count;
    return count;
}

std::vector<GifFrame> ExtractGifFrames(const uint8_t* data, size_t size, const GifScreen& screen) {
    std::vector<GifFrame> frames;
    size_t o = screen.firstBlock, start, end, control;
    while (NextFrame(data, size, &o, &start, &end, &control)) {
        GifFrame f;
        if (control != SIZE_MAX) {
            f.delay = U16(data + control + 4);
            // Disposal is bits 2 to 4 of the packed byte; the delay is the little-endian word that
            // follows it.
            f.disposal = (data[control + 3] >> 2) & 7;
        }
        // The scan looks past any control or comment blocks for the image descriptor; needing 10
        // bytes keeps its fields inside the frame. A plain text frame leaves placement at 0.
        for (size_t p = start; p + 10 <= end;) {
            if (data[p] == 0x2C) {
                f.left = U16(data + p + 1);
                f.top = U16(data + p + 3);
                f.width = U16(data + p + 5);
                f.height = U16(data + p + 7);
                break;
            }
            size_t n = BlockLength(data, size, p);
            if (!n) break;
            p += n;
        }
        f.gif.reserve(screen.firstBlock + (end - start) + 1);
        f.gif.insert(f.gif.end(), data, data + screen.firstBlock);
        f.gif.insert(f.gif.end(), data + start, data + end);
        f.gif.push_back(0x3B);
        frames.push_back(std::move(f));
    }
    return frames;
}
