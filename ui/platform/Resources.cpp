/*
 * Looks up compiled resources by kind and id with a linear scan, where the first match wins, and
 * decodes them through Qt's image readers.
 */
#include "ui/platform/Resources.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <cstdlib>

const ResourceBlob* FindResource(ResourceKind kind, int id) {
    for (size_t i = 0; i < kCompiledResourceCount; ++i)
        if (kCompiledResources[i].kind == kind && kCompiledResources[i].id == id)
            return &kCompiledResources[i];
    return nullptr;
}

QImage LoadBitmapResource(int id) {
    const ResourceBlob* r = FindResource(ResourceKind::Bitmap, id);
    if (!r) return QImage();
    return QImage::fromData(r->data, int(r->size), "BMP");
}

QImage LoadIconResource(int id, int size) {
    const ResourceBlob* r = FindResource(ResourceKind::Icon, id);
    if (!r) return QImage();
    // fromRawData does not copy, so the buffer reads straight from the compiled table.
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(r->data), qsizetype(r->size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ICO");
    QImage best;
    for (int i = 0; i < reader.imageCount(); ++i) {
        reader.jumpToImage(i);
        QImage img = reader.read();
        if (img.isNull()) continue;
        // Ties keep the earlier image: for size 24 among 16, 32 and 48, both 16 and 32 are 8 away,
        // so 16 stays. Frames that fail to decode are skipped.
        bool better =
            best.isNull() || (size == 0 ? img.width() > best.width()
                                        : std::abs(img.width() - size) < std::abs(best.width() - size));
        if (better) best = img;
    }
    return best;
}

void SetApplicationIcon() {
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(kProgramIconId))));
}
