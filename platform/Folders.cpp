/*
 * Creates folder paths one part at a time, and decides for a process running as root whether every
 * existing part of a path is root's and closed to other writers. Both functions walk the same
 * prefixes of the path, cut at each slash and at its end.
 */
#include "platform/Folders.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

bool MakeFolders(const std::string& path, mode_t mode) {
    // Each prefix ending before a slash, then the whole path, is made in turn: for "/a/b" that is
    // "/a", then "/a/b". Starting at 1 skips the lone "/".
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            // An entry that already exists is passed over, even when it is not a folder; the
            // closing stat is what rejects that case.
            if (mkdir(path.substr(0, pos).c_str(), mode) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRootsOwnPath(const std::string& path) {
    if (geteuid() != 0) return true;
    if (path.empty() || path[0] != '/') return false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        struct stat st;
        // The first missing prefix ends the walk with true; any other lstat failure gives false.
        if (lstat(prefix.c_str(), &st) != 0) return errno == ENOENT;  // root creates the rest
        if (S_ISLNK(st.st_mode) && st.st_uid != 0) return false;
        if (stat(prefix.c_str(), &st) != 0) return errno == ENOENT;
        if (st.st_uid != 0) return false;
        // A prefix that group or others may write fails, unless it is a sticky folder.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
            return false;
    }
    return true;
}
