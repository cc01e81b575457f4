// What a program shows a person, as lines a terminal or a log can follow:
// a status text as "status: TEXT", a message box as "box: TEXT" (UTF-8, the
// text as it is shown, caption left out). The program writes them to
// standard error beside its window, where a start without a display has
// nobody to see the window; larkmoor-connect, which has no window, to
// standard output. The text is shown as TerminalText (TerminalText.h): a
// line break in it, or a service's escape sequence, stays on the one line.
// Any thread: each line goes out whole and at once.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

enum class MessageLine { kStatus, kBox };

void PrintMessageLine(std::FILE* stream, MessageLine kind, const std::wstring& text);

}  // namespace platform
