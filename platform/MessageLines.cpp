#include "platform/MessageLines.h"

#include "platform/Utf8.h"

namespace platform {

void PrintMessageLine(std::FILE* stream, MessageLine kind, const std::wstring& text) {
    // Narrowed by hand: the foundation's converters sit above this layer.
    std::string line = kind == MessageLine::kStatus ? "status: " : "box: ";
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c < 0x110000)
            AppendUtf8(line, c);
        else
            line += '?';
    }
    line += '\n';
    // One call per line: stdio locks the stream for it, so lines of
    // several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace platform
