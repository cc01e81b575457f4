// What a service page may cost the page view. The page comes from the
// network into a program that runs as root, and the rich-text layout grows
// fast with some shapes (nested tables, deep nesting, long unbroken words,
// many elements), so a page is shown as rich text only when its markup stays
// within these bounds; otherwise, or when its layout is too slow or too
// large, it is shown as its plain text, itself bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct PageLimits {
    static constexpr size_t kMaxRichBytes = 256 * 1024;
    static constexpr int kMaxDepth = 64;
    static constexpr int kMaxTableDepth = 6;
    static constexpr int kMaxElements = 8000;
    static constexpr size_t kMaxWord = 400;  // characters without a break
    static constexpr size_t kMaxPlainBytes = 64 * 1024;
    // The laid-out document.
    static constexpr int kMaxCharacters = 128 * 1024;
    static constexpr double kMaxHeight = 40000;  // pixels
    static constexpr double kMaxFontPixels = 120;
    static constexpr int kLayoutBudgetMs = 300;
    // After the body is in, the page shows its plain text unless the rich
    // text is ready by then.
    static constexpr int kRenderLimitMs = 2000;
};

struct MarkupShape {
    int depth = 0;  // deepest open element (the scan stops above the limit)
    int tableDepth = 0;
    int elements = 0;
    size_t longestWord = 0;
};

MarkupShape MeasureMarkup(std::string_view html);
// The page's size and its shape allow a rich-text view.
bool RichTextAllowed(std::string_view html);
// The page's text without markup, scripts or styles: entities decoded,
// blanks collapsed, breaks for blocks, words longer than kMaxWord broken,
// at most kMaxPlainBytes of UTF-8.
std::string PagePlainText(std::string_view html);
// Lays the page out off the view at the given width (no resource is ever
// loaded) and tells whether it stays within the document limits and the
// layout time budget. Safe on a worker thread.
bool LayoutWithinLimits(std::string_view html, int width);
