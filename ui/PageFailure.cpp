/*
 * Builds the text of the page-failure panel and writes it into a Qt text document.
 * PageFailureReason and PageTimeoutReason produce a UTF-8 reason. DescribePageFailure labels the
 * reason and the address after passing both through Shown. WritePageFailure inserts the three
 * lines with insertText, so none of them is parsed as markup.
 */
#include "ui/PageFailure.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "foundation/TextHelpers.h"
#include "ui/Language.h"
#include "ui/skin/SkinResources.h"

namespace {

// Longer addresses and reasons carry nothing a reader needs and only push
// the rest out of the panel.
constexpr size_t kMaxShown = 300;

// COLORREF packs the three channels; they are unpacked into an opaque QColor.
QColor ToColour(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// One line of outside text, fit to be shown as it is.
std::wstring Shown(const std::string& outside) {
    // Counts wchar_t units and adds the ellipsis only when more text remains: a 300-unit text
    // shows unchanged, while a 301-unit text shows 300 units plus the ellipsis.
    std::wstring out;
    for (wchar_t c : Utf8ToWideString(outside)) {
        if (out.size() >= kMaxShown) {
            out += L"\u2026";
            break;
        }
        // Line breaks, escapes and the bidirectional controls would let the
        // text rearrange what the panel says around it.
        bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) ||
                       (c >= 0x2066 && c <= 0x2069);
        // A control is replaced with U+FFFD rather than dropped, so the reader can see that
        // something was there.
        out += control ? L'\uFFFD' : c;
    }
    return out;
}

std::wstring Tr(const char* msgid) { return Utf8ToWideString(Translate(msgid)); }

}  // namespace

std::string PageFailureReason(bool transferred, long status, const std::string& transferError) {
    // The transfer's error text is returned as it is, even when empty; it is cleaned later, when
    // DescribePageFailure passes it through Shown.
    if (!transferred) return transferError;
    if (status == 200) return {};
    return std::string(Translate("The server answered with status")) + " " + std::to_string(status) + ".";
}

// Only exactly 1 takes the singular; 0 and every other count read "seconds."
std::string PageTimeoutReason(unsigned seconds) {
    return std::string(Translate("No answer within")) + " " + std::to_string(seconds) + " " +
           Translate(seconds == 1 ? "second." : "seconds.");
}

PageFailureText DescribePageFailure(const std::string& address, const std::string& reason) {
    PageFailureText t;
    t.heading = Tr("The page could not be loaded.");
    t.address = Tr("Address:") + L" " + Shown(address);
    t.reason = Tr("Reason:") + L" " + (reason.empty() ? Tr("The connection failed.") : Shown(reason));
    return t;
}

PageFailureColours SkinPageFailureColours() {
    const Skin& s = g_skin();
    return {s.dialog.backgroundColor, s.button.activeColor, s.button.normalColor};
}

void WritePageFailure(QTextDocument* document, const PageFailureText& text,
                      const PageFailureColours& colours) {
    // Clearing first makes a repeated call replace the content instead of appending to it. The
    // heading fills the first block, and each later line opens a new block with the same bottom
    // margin.
    document->clear();
    document->setDocumentMargin(12);
    QTextCursor cursor(document);
    QTextBlockFormat block;
    block.setBottomMargin(6);
    QTextCharFormat heading;
    heading.setForeground(ToColour(colours.heading));
    heading.setFontWeight(QFont::Bold);
    QTextCharFormat body;
    body.setForeground(ToColour(colours.text));
    cursor.setBlockFormat(block);
    cursor.insertText(QString::fromStdWString(text.heading), heading);
    for (const std::wstring* line : {&text.address, &text.reason}) {
        cursor.insertBlock(block);
        cursor.insertText(QString::fromStdWString(*line), body);
    }
}
