// How every tool answers for its arguments: --help (or -h) prints the usage
// (its synopsis, then what each value means) on standard output and ends
// with status 0; a wrong argument prints its reason and the synopsis on
// standard error and ends with status 2.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

// True when any argument asks for the usage. It is looked for before
// anything else is read, so a help request never starts anything.
inline bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

inline int PrintHelp(const std::string& synopsis, const std::string& details) {
    std::fputs((synopsis + details).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

inline int UsageError(const char* tool, const std::string& why, const std::string& synopsis) {
    std::fprintf(stderr, "%s: %s\n%s(%s --help tells what each value means)\n", tool, why.c_str(),
                 synopsis.c_str(), tool);
    return 2;
}
