/*
 * Judges outside page HTML before it is shown as rich text, and produces a plain-text fallback.
 * MeasureMarkup scans the markup with a small tag reader and keeps a stack of open elements. From
 * it, it measures nesting depth, table nesting, element count and the longest run of visible
 * characters; RichTextAllowed compares that shape and the byte size with PageLimits. PagePlainText
 * reuses the same tag, comment, raw-text and entity readers to strip the markup, turning block
 * elements into line breaks and capping word length and total size. LayoutWithinLimits lays the
 * HTML out in a document that loads no resources and checks the time taken, the size and the font
 * sizes.
 */
#include "ui/PageGuard.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Never reads a file or the network for a picture or a style sheet (a
// plain document would open local paths, /dev/zero among them).
class CNoResourceDocument : public QTextDocument {
public:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

// Lowers byte by byte with std::tolower; used for tag names, closing-tag matches and entity names.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Void elements have no content, so MeasureMarkup never pushes them on the open stack.
bool IsVoid(const std::string& name) {
    static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find_if(std::begin(kVoid), std::end(kVoid), [&](const char* v) { return name == v; }) !=
           std::end(kVoid);
}

// An element that closes an open sibling of its kind (a new row closes the
// open row and its cells), looked for up to the element that holds them.
bool ClosesSibling(const std::string& name) {
    return name == "p" || name == "li" || name == "dt" || name == "dd" || name == "option" || name == "tr" ||
           name == "td" || name == "th";
}

// Walks the stack from the innermost element outward. At the first sibling it drops that sibling
// and everything opened inside it, lowering tables once for each dropped table; at the first
// holder it stops without closing anything. For example, with open = [table, tr, td, b] and a new
// td, b is skipped, td matches at k = 2, and open becomes [table, tr]. For p the walk ends after
// the innermost element either way.
void CloseOpenSibling(std::vector<std::string>& open, const std::string& name, int* tables) {
    auto sibling = [&](const std::string& e) {
        if (name == "td" || name == "th") return e == "td" || e == "th";
        if (name == "dt" || name == "dd") return e == "dt" || e == "dd";
        return e == name;
    };
    auto holder = [&](const std::string& e) {
        if (name == "tr") return e == "table" || e == "tbody" || e == "thead" || e == "tfoot";
        if (name == "td" || name == "th") return e == "tr" || e == "table";
        if (name == "li") return e == "ul" || e == "ol";
        if (name == "dt" || name == "dd") return e == "dl";
        if (name == "option") return e == "select";
        return true;  // p: only the innermost element
    };
    // k-- > 0 counts the unsigned index down to 0 inclusive without wrapping.
    for (size_t k = open.size(); k-- > 0;) {
        if (sibling(open[k])) {
            for (size_t j = k; j < open.size(); ++j) *tables -= open[j] == "table";
            open.resize(k);
            return;
        }
        if (holder(open[k]) || name == "p") return;
    }
}

// The content of these elements is text, not tags, so both scanners jump over it with SkipRawText.
bool IsRawText(const std::string& name) {
    return name == "script" || name == "style" || name == "title" || name == "textarea";
}

// Block elements reset the word count in MeasureMarkup and break the line in PagePlainText; br and
// hr are listed even though they are void.
bool IsBlock(const std::string& name) {
    static const char* const kBlock[] = {"p",  "div", "br", "li",  "tr",        "table", "h1",
                                         "h2", "h3",  "h4", "h5",  "h6",        "ul",    "ol",
                                         "hr", "dt",  "dd", "pre", "blockquote"};
    return std::find_if(std::begin(kBlock), std::end(kBlock), [&](const char* v) { return name == v; }) !=
           std::end(kBlock);
}

struct Tag {
    std::string name;
    bool closing = false;
    bool selfClosing = false;
    size_t end = 0;  // index after '>'
};

// html[at] == '<'. False when it is no tag (then '<' is text).
bool ReadTag(std::string_view html, size_t at, Tag* tag) {
    size_t i = at + 1;
    tag->closing = i < html.size() && html[i] == '/';
    if (tag->closing) ++i;
    size_t nameStart = i;
    while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-')) ++i;
    if (i == nameStart) return false;
    tag->name = Lower(html.substr(nameStart, i - nameStart));
    char quote = 0;
    for (; i < html.size(); ++i) {
        char c = html[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            tag->selfClosing = html[i - 1] == '/';
            tag->end = i + 1;
            return true;
        }
    }
    tag->end = html.size();
    return true;
}

// After a raw-text element's opening tag: the index after its closing tag.
size_t SkipRawText(std::string_view html, size_t from, const std::string& name) {
    // The name is compared in any case, so "</SCRIPT>" ends a script; with no matching closing
    // tag, the rest of the input is skipped.
    for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        if (Lower(html.substr(at + 2, name.size())) != name) continue;
        size_t gt = html.find('>', at);
        return gt == std::string_view::npos ? html.size() : gt + 1;
    }
    return html.size();
}

// The search starts after "<!--", so "<!-->" does not end itself. An unclosed comment swallows the
// rest of the input.
size_t SkipComment(std::string_view html, size_t at) {
    size_t end = html.find("-->", at + 4);
    return end == std::string_view::npos ? html.size() : end + 3;
}

// Zero, surrogates and values past U+10FFFF become U+FFFD, so the output stays valid UTF-8. For
// example, 233 (0xE9) is below 0x800 and gives the bytes 0xC3 0xA9.
void AppendCodePoint(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// html[at] == '&': appends the entity's text, returns the index after it.
size_t DecodeEntity(std::string_view html, size_t at, std::string& out) {
    // Only an entity whose ';' lies within 10 bytes of the '&' is tried. An unknown or malformed
    // one emits a literal '&' and resumes at the next byte, so its text comes out as written.
    size_t semi = html.find(';', at);
    if (semi == std::string_view::npos || semi - at > 10) {
        out += '&';
        return at + 1;
    }
    // Names are compared lower-cased, so "&AMP;" and "&#X41;" decode as well.
    std::string name = Lower(html.substr(at + 1, semi - at - 1));
    static const struct {
        const char* name;
        const char* text;
    } kNamed[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    for (const auto& n : kNamed)
        if (name == n.name) {
            out += n.text;
            return semi + 1;
        }
    if (name.size() > 1 && name[0] == '#') {
        bool hex = name[1] == 'x';
        std::string digits = name.substr(hex ? 2 : 1);
        // At most 7 digits keeps stoul in range; larger values such as 9999999 still end up as
        // U+FFFD through AppendCodePoint. For example, "&#x41;" appends 'A'.
        if (!digits.empty() && digits.size() <= 7 && std::all_of(digits.begin(), digits.end(), [&](char c) {
                return hex ? std::isxdigit(static_cast<unsigned char>(c))
                           : std::isdigit(static_cast<unsigned char>(c));
            })) {
            AppendCodePoint(out, std::stoul(digits, nullptr, hex ? 16 : 10));
            return semi + 1;
        }
    }
    out += '&';
    return at + 1;
}

}  // namespace

// Each tag read counts as an element, closing tags included, and raw-text elements are counted but
// never pushed. The word length counts visible characters and is reset by whitespace and by block
// tags.
MarkupShape MeasureMarkup(std::string_view html) {
    MarkupShape shape;
    std::vector<std::string> open;
    int tables = 0;
    size_t word = 0;
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        Tag tag;
        if (c == '<' && html.substr(i, 4) == "<!--") {
            i = SkipComment(html, i);
            continue;
        }
        if (c != '<' || !ReadTag(html, i, &tag)) {
            bool blank = std::isspace(static_cast<unsigned char>(c));
            // Continuation bytes of UTF-8 are not characters of their own.
            if (!blank && (static_cast<unsigned char>(c) & 0xC0) != 0x80)
                shape.longestWord = std::max(shape.longestWord, ++word);
            if (blank) word = 0;
            ++i;
            continue;
        }
        i = tag.end;
        ++shape.elements;
        if (IsBlock(tag.name)) word = 0;
        if (tag.closing) {
            auto match = std::find(open.rbegin(), open.rend(), tag.name);
            if (match != open.rend()) {
                // rend - match is the matched element's index plus one. With open = [div, p, b]
                // and "</p>", keep is 1 and open becomes [div]; a closing tag with no open match
                // changes nothing.
                size_t keep = size_t(open.rend() - match) - 1;
                for (size_t k = keep; k < open.size(); ++k) tables -= open[k] == "table";
                open.resize(keep);
            }
            continue;
        }
        if (IsRawText(tag.name) && !tag.selfClosing) {
            i = SkipRawText(html, i, tag.name);
            continue;
        }
        if (tag.selfClosing || IsVoid(tag.name)) continue;
        if (ClosesSibling(tag.name)) CloseOpenSibling(open, tag.name, &tables);
        open.push_back(tag.name);
        tables += tag.name == "table";
        shape.depth = std::max(shape.depth, int(open.size()));
        shape.tableDepth = std::max(shape.tableDepth, tables);
        // The shape returned after this break already exceeds a limit, which is all
        // RichTextAllowed needs to refuse.
        if (shape.depth > PageLimits::kMaxDepth || shape.elements > PageLimits::kMaxElements)
            break;  // already too much: no need to read the rest
    }
    return shape;
}

bool RichTextAllowed(std::string_view html) {
    // The byte limit is checked first, so oversized input is never scanned.
    if (html.size() > PageLimits::kMaxRichBytes) return false;
    MarkupShape s = MeasureMarkup(html);
    return s.depth <= PageLimits::kMaxDepth && s.tableDepth <= PageLimits::kMaxTableDepth &&
           s.elements <= PageLimits::kMaxElements && s.longestWord <= PageLimits::kMaxWord;
}

std::string PagePlainText(std::string_view html) {
    std::string out;
    size_t word = 0;
    bool pendingBlank = false;
    // Also clears any pending space, so no space is carried across a line break.
    auto breakLine = [&] {
        pendingBlank = false;
        word = 0;
        if (out.empty()) return;
        // At most one empty line in a row.
        size_t n = out.size();
        if (n >= 2 && out[n - 1] == '\n' && out[n - 2] == '\n') return;
        if (out.back() == ' ') out.pop_back();
        out += '\n';
    };
    // A run of whitespace becomes one pending space, written only before the next visible
    // character and never at a line start. A word breaks with a newline after every kMaxWord
    // characters, counting only UTF-8 lead bytes.
    auto put = [&](std::string_view text) {
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                pendingBlank = true;
                continue;
            }
            if (pendingBlank && !out.empty() && out.back() != '\n') {
                out += ' ';
                word = 0;
            }
            pendingBlank = false;
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++word > PageLimits::kMaxWord) {
                out += '\n';
                word = 1;
            }
            out += c;
        }
    };
    size_t i = 0;
    // The output can overshoot kMaxPlainBytes within one decoded entity; the cut below trims it
    // back.
    while (i < html.size() && out.size() < PageLimits::kMaxPlainBytes) {
        char c = html[i];
        Tag tag;
        if (c == '<' && html.substr(i, 4) == "<!--") {
            i = SkipComment(html, i);
            continue;
        }
        if (c == '<' && ReadTag(html, i, &tag)) {
            i = tag.end;
            if (!tag.closing && IsRawText(tag.name) && !tag.selfClosing)
                i = SkipRawText(html, i, tag.name);
            else if (IsBlock(tag.name))
                breakLine();
            continue;
        }
        if (c == '&') {
            std::string decoded;
            i = DecodeEntity(html, i, decoded);
            put(decoded);
            continue;
        }
        put(std::string_view(&html[i], 1));
        ++i;
    }
    if (out.size() > PageLimits::kMaxPlainBytes) {
        size_t cut = PageLimits::kMaxPlainBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A width of 0 or less lays out at 400. The elapsed time, character count, height and width are
// checked first, then every fragment's font, with points converted at 96 pixels per inch (12 pt
// gives 16 px). The clock is checked again at the end because the font walk takes time too.
bool LayoutWithinLimits(std::string_view html, int width) {
    QElapsedTimer clock;
    clock.start();
    CNoResourceDocument doc;
    doc.setHtml(QString::fromUtf8(html.data(), int(html.size())));
    doc.setTextWidth(width > 0 ? width : 400);
    QSizeF size = doc.size();
    if (clock.elapsed() > PageLimits::kLayoutBudgetMs || doc.characterCount() > PageLimits::kMaxCharacters ||
        size.height() > PageLimits::kMaxHeight || size.width() > PageLimits::kMaxHeight)
        return false;
    // Huge glyphs cost their square in the glyph cache when painted.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QFont f = it.fragment().charFormat().font();
            double px = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * 96.0 / 72.0;
            if (px > PageLimits::kMaxFontPixels) return false;
        }
    return clock.elapsed() <= PageLimits::kLayoutBudgetMs;
}
