// The program folder a tool is given with --folder, judged before the tool
// does anything else: everything of a run lives in that folder, and a wrong
// one would surface only as a later step's failure, after the network was
// touched (a log-in, a connect).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/TextHelpers.h"
#include "platform/Folders.h"

// The empty text, with *dir made absolute and *wide set to it, when *dir
// names an existing folder whose name is UTF-8 (the program's folders are
// wide text: a name that does not convert would become the empty one, and
// every file of the run a file in the root folder), and which, with every
// folder and link on its way, is root's own (OpenOwnFolder): root writes
// its settings and the saved resolver file there by name, so a folder or
// link of another user's on the way would choose where. Otherwise the
// reason, naming --folder and the folder as given, for the tool's usage
// error.
inline std::string JudgeFolderFlag(std::string* dir, std::wstring* wide) {
    const std::string given = *dir;
    struct stat st;
    if (stat(given.c_str(), &st) != 0) return "--folder " + given + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "--folder " + given + ": not a folder";
    std::string absolute = given;
    if (absolute[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) return "--folder " + given + ": " + std::strerror(errno);
        absolute = std::string(cwd) + "/" + given;
        free(cwd);
    }
    absolute = std::filesystem::path(absolute).lexically_normal().string();
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    if (!DecodeUtf8(absolute, *wide)) return "--folder " + given + ": its name is not UTF-8";
    int fd = OpenOwnFolder(absolute, kFollowOwnLinks);
    if (fd < 0) return "--folder " + given + ": " + OwnEntryRefusal(errno);
    close(fd);
    *dir = absolute;
    return std::string();
}
