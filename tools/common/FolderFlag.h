// The program folder a tool is given with --folder, judged before the tool
// does anything else: everything of a run lives in that folder, and a wrong
// one would surface only as a later step's failure, after the network was
// touched (a log-in, a connect).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/TextHelpers.h"

// The empty text, with *wide set to the folder's name, when dir is an
// existing folder whose name is UTF-8 (the program's folders are wide text:
// a name that does not convert would become the empty one, and every file
// of the run a file in the root folder). Otherwise the reason, naming
// --folder and dir, for the tool's usage error.
inline std::string JudgeFolderFlag(const std::string& dir, std::wstring* wide) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "--folder " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "--folder " + dir + ": not a folder";
    if (!DecodeUtf8(dir, *wide)) return "--folder " + dir + ": its name is not UTF-8";
    return std::string();
}
