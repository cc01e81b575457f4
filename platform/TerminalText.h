// Lines for a terminal, with text from outside in them: a service's reply,
// a path or variable a user set, a reason another program gave. A terminal
// acts on control characters (ESC starts sequences that set the title,
// clear the screen or answer with keystrokes; a newline starts what reads
// as a line of ours), so every line the programs write to a terminal goes
// out through PrintTerminalLine or is made of TerminalText.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// `text` with what a terminal would act on written as visible escapes:
// C0 characters (newline and tab included) and DEL as "\x1b", C1 characters
// (U+0080 to U+009F) as "\u009b", and each byte that is not part of valid
// UTF-8 (overlong forms, surrogates and code points past U+10FFFF
// included) as "\xff". Every other character, non-ASCII ones too, stays
// as it is.
std::string TerminalText(std::string_view text);

// `line` made TerminalText, with a newline added; written at once and
// flushed, so lines of several threads never interleave.
void WriteTerminalLine(std::FILE* stream, std::string_view line);
// The same for a line from a printf format (which holds no newline).
void PrintTerminalLine(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform
