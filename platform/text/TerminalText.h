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
// (U+0080 to U+009F) and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069), which reorder what follows
// on the line, as "\u202e", and each byte that is not part of valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included) as
// "\xff". A backslash is doubled, so text can never spell one of these
// escapes itself. Every other character, non-ASCII ones too, stays as it
// is.
std::string TerminalText(std::string_view text);

// `line` made TerminalText, with a newline added; written whole, in one
// write, so lines of several threads never interleave. The caller never
// waits for the stream's reader (LineOutput.h): to a pipe or a terminal
// the line goes out from a writer thread, or is dropped.
void WriteTerminalLine(std::FILE* stream, std::string_view line);
// The same for a line from a printf format (which holds no newline).
void PrintTerminalLine(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform
