// What reaches a terminal: every character a terminal acts on, and every
// byte that is not UTF-8, shows as a visible escape; other text, non-ASCII
// included, is kept. A line with a line break in it stays one line.
#include "platform/text/TerminalText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/text/MessageLines.h"

namespace {

TEST(TerminalText, EscapesControlsAndBytesThatAreNotUtf8) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // The C1 and bidi-neighbour rows pin the range ends: U+009F is escaped and the code point
    // after it is kept. Doubling each backslash keeps input text from passing for an escape.
    const Case cases[] = {
        {"plain", "Login failed: wrong password", "Login failed: wrong password"},
        {"title and bell", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"line break, return and tab", "a\nstatus: b\r\tc", "a\\x0astatus: b\\x0d\\x09c"},
        {"NUL and DEL", std::string("x\0y\x7f", 4), "x\\x00y\\x7f"},
        {"C1: CSI and NEL",
         "\xc2\x9b"
         "2J\xc2\x85",
         "\\u009b2J\\u0085"},
        {"first and last C1, first after", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
        {"valid non-ASCII kept", "Gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80",
         "Gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
        {"a lone continuation byte and a lone lead", "a\x80z\xc3", "a\\x80z\\xc3"},
        {"a 7-bit CSI hidden in an overlong form",
         "\xc0\x9b"
         "2J",
         "\\xc0\\x9b2J"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short by ESC", "\xe4\xbd\x1b[m", "\\xe4\\xbd\\x1b[m"},
        {"no byte starts one", "\xf8\xff", "\\xf8\\xff"},
        {"a backslash cannot spell an escape", "\\x1b \\u202e \\", "\\\\x1b \\\\u202e \\\\"},
        {"bidi: ALM, LRM, RLM", "a\xd8\x9c\xe2\x80\x8e\xe2\x80\x8fz", "a\\u061c\\u200e\\u200fz"},
        {"bidi: embeddings, overrides and their end",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"bidi: isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u2066\\u2067\\u2068\\u2069"},
        {"their neighbours kept", "\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xd8\x9b\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    // The label goes into the failure message, naming the row that failed.
    for (const Case& c : cases) EXPECT_EQ(platform::TerminalText(c.in), c.out) << c.what;
}

// What a FILE* stream wrote, read back from its file.
std::string Written(void (*write)(std::FILE*)) {
    // tmpfile opens a binary temporary file, so the bytes come back exactly as written.
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    write(f);
    // After writing, the position equals the number of bytes written, which sizes the buffer
    // before the rewind.
    std::string text(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    // Resizing to fread's count keeps only what was actually read.
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    return text;
}

// Each printer escapes only the message and ends with one real newline, so a line break inside the
// message stays \x0a on a single line.
TEST(TerminalText, StatusBoxAndToolLinesAreOneEscapedLine) {
    EXPECT_EQ(Written([](std::FILE* f) {
                  platform::PrintMessageLine(f, platform::MessageLine::kStatus,
                                             L"Login failed: \x1b]0;x\a\nstatus: y");
              }),
              "status: Login failed: \\x1b]0;x\\x07\\x0astatus: y\n");
    // The explicit length keeps the NUL. The lone surrogate comes out as three bytes that are not
    // valid UTF-8, each escaped, while é stays raw.
    EXPECT_EQ(Written([](std::FILE* f) {
                  platform::PrintMessageLine(f, platform::MessageLine::kBox,
                                             std::wstring(L"a\0\xd800\u00e9", 4));
              }),
              "box: a\\x00\\xed\\xa0\\x80\xc3\xa9\n");
    EXPECT_EQ(Written([](std::FILE* f) { platform::PrintTerminalLine(f, "tool: %s (%d)", "a\nb\x9b", 3); }),
              "tool: a\\x0ab\\x9b (3)\n");
}

}  // namespace
