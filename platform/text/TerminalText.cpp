#include "platform/text/TerminalText.h"

#include <sys/stat.h>
#include <cstdarg>
#include <cstdint>

#include "platform/text/LineOutput.h"

namespace platform {

namespace {

// Length of the valid UTF-8 sequence at `p` (RFC 3629's table), 0 when the
// byte there does not start one.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char b = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;   // overlong below
        if (b == 0xED) high = 0x9F;  // surrogates above
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;   // overlong below
        if (b == 0xF4) high = 0x8F;  // past U+10FFFF above
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

void AppendEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The code point of a valid sequence of `length` bytes.
uint32_t CodePoint(const unsigned char* p, size_t length) {
    if (length == 1) return p[0];
    uint32_t c = p[0] & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// The controls of the bidirectional algorithm: invisible, they reorder what
// follows on the line (a path or reason could read as something else).
bool IsBidiControl(uint32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        size_t length = Utf8SequenceLength(p, left);
        if (length == 0) {
            AppendEscape(out, "\\x", p[0], 2);
            length = 1;
        } else if (length == 1 && (p[0] < 0x20 || p[0] == 0x7F)) {
            AppendEscape(out, "\\x", p[0], 2);
        } else if (length == 1 && p[0] == '\\') {
            out += "\\\\";  // else text could spell an escape of ours
        } else if (length > 1 && (CodePoint(p, length) < 0xA0 || IsBidiControl(CodePoint(p, length)))) {
            AppendEscape(out, "\\u", CodePoint(p, length), 4);  // C1 (U+0080 to U+009F) and bidi
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
        }
        p += length;
        left -= length;
    }
    return out;
}

void PrintTerminalLine(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string raw(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(raw.data(), raw.size() + 1, format, again);
    va_end(again);
    WriteTerminalLine(stream, raw);
}

void WriteTerminalLine(std::FILE* stream, std::string_view line) {
    std::string out = TerminalText(line);
    out += '\n';
    const int fd = fileno(stream);
    if (fd < 0) {  // a stream on memory, which never blocks
        std::fwrite(out.data(), 1, out.size(), stream);
        std::fflush(stream);
        return;
    }
    // What stdio holds for the stream goes first where that cannot block;
    // elsewhere the stream holds nothing: every line goes out this way.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) std::fflush(stream);
    WriteLinesWithoutBlocking(fd, std::move(out));
}

}  // namespace platform
