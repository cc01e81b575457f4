// The program's numbered resources (bitmaps, icons, GIF animations),
// compiled into the program by tools/gen-resources.py. Lookups are
// read-only and thread-safe; decoding goes through Qt (BMP, ICO, GIF).
#pragma once

#include <QImage>
#include <cstddef>

enum class ResourceKind { Bitmap, Icon, Gif };

struct ResourceBlob {
    ResourceKind kind;
    int id;
    const unsigned char* data;
    size_t size;
};

extern const ResourceBlob kCompiledResources[];
extern const size_t kCompiledResourceCount;

// Null when the program has no such resource.
const ResourceBlob* FindResource(ResourceKind kind, int id);
// Null images when missing or undecodable. An icon resource holds several
// sizes; LoadIconResource picks the one closest to `size` (0: largest).
QImage LoadBitmapResource(int id);
QImage LoadIconResource(int id, int size = 0);

// The program's icon (icon resource 128). SetApplicationIcon makes it the
// application's, which every window and message box shows (none sets one of
// its own); call it once the QApplication exists.
constexpr int kProgramIconId = 128;
void SetApplicationIcon();
