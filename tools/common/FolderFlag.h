// A folder a tool is given with a flag (--folder, --conf-dir), judged before
// the tool does anything else: everything of a run lives in that folder,
// and a wrong one would surface only as a later step's failure, after the
// network was touched (a log-in, a connect) or a resolver started.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/TextHelpers.h"
#include "platform/files/Folders.h"

// How a folder flag's folder is judged.
enum class FolderFlagUse {
    kExisting,       // must be there
    kMadeIfMissing,  // may be missing: its nearest existing parent is judged (it is made under it)
};

// The empty text, with *dir made absolute and *wide (when given) set to
// it, when *dir names a folder whose name, when *wide is wanted, is UTF-8
// (the program's folders are wide text: a name that does not convert would
// become the empty one, and every file of the run a file in the root
// folder), and which the
// trust rule (TrustRule.h, walked by OpenOwnFolder with `walk`) takes.
// Otherwise the reason, naming `flag` and the folder as given, for the
// tool's usage error.
inline std::string JudgeFolderFlag(const char* flag, std::string* dir, std::wstring* wide,
                                   unsigned walk = kFollowOwnLinks,
                                   FolderFlagUse use = FolderFlagUse::kExisting) {
    const std::string given = *dir;
    const std::string named = std::string(flag) + " " + given + ": ";
    if (given.empty()) return named + "no folder named";
    std::string absolute = given;
    if (absolute[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) return named + std::strerror(errno);
        absolute = std::string(cwd) + "/" + given;
        free(cwd);
    }
    absolute = std::filesystem::path(absolute).lexically_normal().string();
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    std::wstring converted;
    if (wide && !DecodeUtf8(absolute, converted)) return named + "its name is not UTF-8";
    std::string judged = absolute;
    struct stat st;
    while (stat(judged.c_str(), &st) != 0) {
        if (errno != ENOENT || use != FolderFlagUse::kMadeIfMissing || judged == "/")
            return named + std::strerror(errno);
        judged = std::filesystem::path(judged).parent_path().string();
    }
    if (!S_ISDIR(st.st_mode)) return named + "not a folder";
    int fd = OpenOwnFolder(judged, walk);
    if (fd < 0) return named + OwnEntryRefusal(errno);
    close(fd);
    *dir = absolute;
    if (wide) *wide = converted;
    return std::string();
}
