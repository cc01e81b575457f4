// CImageList: equal-sized images cut from a bitmap strip, with a mask
// colour made transparent (the layer's image lists). Owns copies.
#pragma once

#include <QImage>
#include <vector>

#include "ui/platform/WinTypes.h"

class CImageList {
public:
    // Cuts the bitmap resource into cx-wide images; pixels of `mask` become
    // transparent. False when the resource is missing.
    bool CreateFromBitmap(int resourceId, int cx, COLORREF mask);
    void Add(const QImage& image) { images_.push_back(image.convertToFormat(QImage::Format_ARGB32)); }
    int GetImageCount() const { return int(images_.size()); }
    // A null image for an index out of range.
    QImage GetIcon(int index) const;

private:
    std::vector<QImage> images_;
};
