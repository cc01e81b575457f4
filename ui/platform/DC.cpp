/*
 * Implements the CDC drawing calls on the borrowed QPainter. Colours and rectangles are converted
 * to Qt's: a CRect's right and bottom lie outside it, so its width is right minus left. Each call
 * then draws straight through the painter. Text colour, background mode and background colour are
 * kept in CDC and used only by DrawText, while the font stays the painter's own. CMemDC makes a
 * white RGB32 image with its own painter on it, and ends that painter before the image is read or
 * destroyed.
 */
#include "ui/platform/DC.h"

#include <QFontMetrics>
#include <QString>

QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

COLORREF FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

QRect ToQRect(const CRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

// Pixel size is fixed at 11, so the font does not follow the screen's DPI setting.
QFont DefaultGuiFont(bool bold) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(11);
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferDefault);
    return f;
}

void CDC::FillSolidRect(const CRect& r, COLORREF color) { p_->fillRect(ToQRect(r), ToQColor(color)); }

// Nothing is drawn for a null image, an empty source size or an empty target; otherwise Qt scales
// the source part to fill dst.
void CDC::StretchBlt(const CRect& dst, const QImage& src, int sx, int sy, int sw, int sh) {
    if (src.isNull() || sw <= 0 || sh <= 0 || dst.IsRectEmpty()) return;
    p_->drawImage(ToQRect(dst), src, QRect(sx, sy, sw, sh));
}

void CDC::BitBlt(int x, int y, const QImage& src, int sx, int sy, int w, int h) {
    if (src.isNull() || w <= 0 || h <= 0) return;
    p_->drawImage(QPoint(x, y), src, QRect(sx, sy, w, h));
}

void CDC::TransparentBlt(int x, int y, const QImage& src, int sx, int sy, int w, int h,
                         COLORREF transparent) {
    if (src.isNull() || w <= 0 || h <= 0) return;
    // The part is copied into ARGB32 so that it has an alpha channel, which the key pixels can be
    // set to zero in.
    QImage part = src.copy(sx, sy, w, h).convertToFormat(QImage::Format_ARGB32);
    QRgb key = ToQColor(transparent).rgb();
    for (int yy = 0; yy < part.height(); ++yy) {
        QRgb* line = reinterpret_cast<QRgb*>(part.scanLine(yy));
        for (int xx = 0; xx < part.width(); ++xx)
            if ((line[xx] & 0xFFFFFF) == (key & 0xFFFFFF)) line[xx] = 0;
    }
    p_->drawImage(QPoint(x, y), part);
}

// Draws four one-pixel strips inside r. For r = (0,0,10,5) that is rows 0 and 4 and columns 0 and
// 9.
void CDC::FrameRect(const CRect& r, COLORREF color) {
    if (r.IsRectEmpty()) return;
    QColor c = ToQColor(color);
    p_->fillRect(QRect(r.left, r.top, r.Width(), 1), c);
    p_->fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), c);
    p_->fillRect(QRect(r.left, r.top, 1, r.Height()), c);
    p_->fillRect(QRect(r.right - 1, r.top, 1, r.Height()), c);
}

void CDC::Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight) {
    if (r.IsRectEmpty()) return;
    QColor a = ToQColor(topLeft), b = ToQColor(bottomRight);
    // The top and left strips stop one pixel short, so the bottom-right colour owns both corners
    // it shares with them. For r = (0,0,10,5), the top row covers x 0..8 and x 9 belongs to the
    // right column.
    p_->fillRect(QRect(r.left, r.top, r.Width() - 1, 1), a);
    p_->fillRect(QRect(r.left, r.top, 1, r.Height() - 1), a);
    p_->fillRect(QRect(r.right - 1, r.top, 1, r.Height()), b);
    p_->fillRect(QRect(r.left, r.bottom - 1, r.Width(), 1), b);
}

void CDC::RoundRect(const CRect& r, int ellipseW, int ellipseH, COLORREF pen, COLORREF brush) {
    // save/restore keeps this call's pen, brush and antialiasing off the painter's later drawing.
    p_->save();
    p_->setRenderHint(QPainter::Antialiasing, false);
    p_->setPen(QPen(ToQColor(pen), 1));
    p_->setBrush(ToQColor(brush));
    // The rectangle is one pixel smaller because a one-pixel pen on the outline spreads past its
    // right and bottom edges. The ellipse sizes are diameters, and Qt takes radii, hence the
    // halving.
    p_->drawRoundedRect(QRectF(r.left, r.top, r.Width() - 1, r.Height() - 1), ellipseW / 2.0, ellipseH / 2.0);
    p_->restore();
}

int CDC::DrawText(const std::wstring& text, CRect* r, UINT format) {
    QString s = QString::fromStdWString(text);
    QFontMetrics fm(p_->font());
    int flags = 0;
    // Horizontal alignment: DT_CENTER wins over DT_RIGHT, and left is the default. Vertical
    // centring only applies to a single line.
    flags |= (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    if (format & DT_SINGLELINE)
        flags |= (format & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    else
        flags |= Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
    if (format & DT_SINGLELINE) flags |= Qt::TextSingleLine;
    // Without DT_NOPREFIX an '&' marks the next character as a mnemonic, as in a Windows caption.
    if (!(format & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
    QRect qr = ToQRect(*r);
    if (format & DT_CALCRECT) {
        // An empty rectangle is measured against a 10000 x 10000 box, so the text is not wrapped
        // at zero width. r is grown from its top-left corner to the bounding size, and nothing is
        // drawn.
        QRect b = fm.boundingRect(qr.isEmpty() ? QRect(qr.topLeft(), QSize(10000, 10000)) : qr, flags, s);
        r->right = r->left + b.width();
        r->bottom = r->top + b.height();
        return b.height();
    }
    // Ellipsis only for single lines, since elidedText works on one line of the rectangle's width.
    if ((format & DT_END_ELLIPSIS) && (format & DT_SINGLELINE))
        s = fm.elidedText(s, Qt::ElideRight, qr.width());
    if (bkMode_ == OPAQUE) p_->fillRect(qr, ToQColor(bk_));
    p_->setPen(ToQColor(text_));
    // DT_NOCLIP widens the box to the text's full advance, so a long line is not cut at r's right
    // edge.
    if (format & DT_NOCLIP) qr.setWidth(std::max(qr.width(), fm.horizontalAdvance(s)));
    p_->drawText(qr, flags, s);
    return fm.height();
}

CMemDC::CMemDC(int width, int height)
    : CDC(&painter_), image_(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32) {
    image_.fill(Qt::white);
    painter_.begin(&image_);
    painter_.setFont(DefaultGuiFont());
}

// Ends the painter in the destructor body, so it is inactive before the image it paints on is
// destroyed.
CMemDC::~CMemDC() { End(); }

// Safe to call more than once: Image() calls it on every read.
void CMemDC::End() {
    if (painter_.isActive()) painter_.end();
}
