/*
 * Cuts a bitmap resource into cx-wide ARGB images, makes every pixel whose RGB equals the mask
 * colour fully transparent, and returns copies of them by index.
 */
#include "ui/platform/ImageList.h"

#include "ui/platform/DC.h"
#include "ui/platform/Resources.h"

bool CImageList::CreateFromBitmap(int resourceId, int cx, COLORREF mask) {
    // The list is cleared first, so a failed call leaves it empty.
    images_.clear();
    QImage strip = LoadBitmapResource(resourceId);
    if (strip.isNull() || cx <= 0) return false;
    strip = strip.convertToFormat(QImage::Format_ARGB32);
    QRgb key = ToQColor(mask).rgb() & 0xFFFFFF;
    // Only whole tiles are cut: a 50-pixel strip with cx 16 gives three images and drops the last
    // two columns.
    for (int x = 0; x + cx <= strip.width(); x += cx) {
        QImage img = strip.copy(x, 0, cx, strip.height());
        for (int y = 0; y < img.height(); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int i = 0; i < img.width(); ++i)
                if ((line[i] & 0xFFFFFF) == key) line[i] = 0;
        }
        images_.push_back(img);
    }
    return true;
}

QImage CImageList::GetIcon(int index) const {
    if (index < 0 || index >= int(images_.size())) return QImage();
    return images_[index];
}
