#include "platform/text/MessageLines.h"

#include "platform/text/TerminalText.h"
#include "platform/text/Utf8.h"

namespace platform {

void PrintMessageLine(std::FILE* stream, MessageLine kind, const std::wstring& text) {
    // Narrowed by hand: the foundation's converters sit above this layer. A
    // lone surrogate comes out as bytes that are not UTF-8, which the line
    // then shows escaped.
    std::string line = kind == MessageLine::kStatus ? "status: " : "box: ";
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x110000)
            AppendUtf8(line, c);
        else
            line += '?';
    }
    WriteTerminalLine(stream, line);
}

}  // namespace platform
