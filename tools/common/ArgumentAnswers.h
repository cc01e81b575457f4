// How every tool answers for its arguments: --help (or -h) prints the usage
// (its synopsis, then what each value means) on standard output and ends
// with status 0; a wrong argument prints its reason and the synopsis on
// standard error and ends with status 2.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/TerminalText.h"

// True when an argument in a flag's place asks for the usage. takesValue
// names the flags that take the next argument as their value: that value is
// never a flag, so "--password -h" is a password, not a help request. It is
// looked for before anything else is read, so a help request never starts
// anything.
inline bool AsksForHelp(int argc, char** argv, bool (*takesValue)(std::string_view flag) = nullptr) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
        if (takesValue && takesValue(argv[i])) ++i;
    }
    return false;
}

// Whether flag is one of names.
template <size_t N>
bool IsOneOf(std::string_view flag, const char* const (&names)[N]) {
    for (const char* name : names)
        if (flag == name) return true;
    return false;
}

inline int PrintHelp(const std::string& synopsis, const std::string& details) {
    std::fputs((synopsis + details).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

inline int UsageError(const char* tool, const std::string& why, const std::string& synopsis) {
    // The reason quotes the argument as it was given.
    platform::PrintTerminalLine(stderr, "%s: %s", tool, why.c_str());
    std::fprintf(stderr, "%s(%s --help tells what each value means)\n", synopsis.c_str(), tool);
    return 2;
}
