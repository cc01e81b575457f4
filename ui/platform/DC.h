// CDC: the drawing calls of the dialogs and controls over a QPainter.
//
// A CDC borrows a painter (a widget's paint event, or a memory bitmap's);
// it owns neither the painter nor what it paints on. CMemDC is a memory
// bitmap (a QImage) with its own painter, for composing a picture before it
// is copied out in one piece. Coordinates are the painter's, in pixels.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <string>

#include "ui/platform/WinTypes.h"

constexpr UINT DT_LEFT = 0x0;
constexpr UINT DT_CENTER = 0x1;
constexpr UINT DT_RIGHT = 0x2;
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_NOCLIP = 0x100;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_END_ELLIPSIS = 0x8000;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

QColor ToQColor(COLORREF c);
COLORREF FromQColor(const QColor& c);
QRect ToQRect(const CRect& r);

// The stock dialog font (Liberation Sans, 11 px: 8 points at 96 DPI);
// characters it lacks come from fontconfig's fallback (CJK included).
QFont DefaultGuiFont(bool bold = false);

class CDC {
public:
    explicit CDC(QPainter* painter) : p_(painter) {}
    virtual ~CDC() = default;
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    QPainter* Painter() const { return p_; }

    void FillSolidRect(const CRect& r, COLORREF color);
    // Copies src's (sx, sy, sw, sh) stretched onto dst.
    void StretchBlt(const CRect& dst, const QImage& src, int sx, int sy, int sw, int sh);
    void BitBlt(int x, int y, const QImage& src, int sx, int sy, int w, int h);
    // Copies like BitBlt but leaves pixels of `transparent` out.
    void TransparentBlt(int x, int y, const QImage& src, int sx, int sy, int w, int h, COLORREF transparent);
    void FrameRect(const CRect& r, COLORREF color);
    void Draw3dRect(const CRect& r, COLORREF topLeft, COLORREF bottomRight);
    // Outline of one pixel in `pen`, filled with `brush`.
    void RoundRect(const CRect& r, int ellipseW, int ellipseH, COLORREF pen, COLORREF brush);

    void SetTextColor(COLORREF c) { text_ = c; }
    void SetBkMode(int mode) { bkMode_ = mode; }
    void SetBkColor(COLORREF c) { bk_ = c; }
    void SelectFont(const QFont& f) { p_->setFont(f); }
    // Draws (or with DT_CALCRECT measures into r) the text with DT_ flags.
    int DrawText(const std::wstring& text, CRect* r, UINT format);

private:
    QPainter* p_;
    COLORREF text_ = 0;
    COLORREF bk_ = RGB(255, 255, 255);
    int bkMode_ = OPAQUE;
};

// A memory bitmap with its own painter. Image() may be read once the
// painter is no longer needed (End()).
class CMemDC : public CDC {
public:
    CMemDC(int width, int height);
    ~CMemDC() override;
    QImage& Image() {
        End();
        return image_;
    }
    void End();

private:
    QImage image_;
    QPainter painter_;
};
