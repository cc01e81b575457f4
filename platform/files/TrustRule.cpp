/*
 * Decides each step of the trust rule's walk: IsAcceptedOwner says who may own a step, and the
 * folder, link and file verdicts build on it, each returning 0 or the errno the walk fails with.
 */
#include "platform/files/TrustRule.h"

#include <unistd.h>

#include <cerrno>

#include "platform/files/ProcessPaths.h"

uid_t ProgramOwner() {
    static const uid_t owner = [] {
        struct stat st {};
        return stat("/proc/self/exe", &st) == 0 ? st.st_uid : uid_t(0);
    }();
    return owner;
}

unsigned WalkForProgramFile(const std::string& path) {
    const std::string folder = platform::GetExecutableFolder();
    // A '/' must follow the folder and at least one character must follow that: with folder
    // /opt/lm, /opt/lm/a qualifies, but /opt/lmx and /opt/lm/ do not.
    bool beside = !folder.empty() && path.size() > folder.size() + 1 &&
                  path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    return kFollowOwnLinks | (beside ? kProgramOwnerToo : 0u);
}

bool IsAcceptedOwner(uid_t uid, unsigned flags) {
    return uid == 0 || uid == geteuid() || ((flags & kProgramOwnerToo) && uid == ProgramOwner());
}

int FolderVerdict(const struct stat& folder, bool last, unsigned flags) {
    if (!S_ISDIR(folder.st_mode) || !IsAcceptedOwner(folder.st_uid, flags)) return EPERM;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return 0;
    // Writable by group or others: it passes only in the middle of the walk, and only when sticky.
    return !last && (folder.st_mode & S_ISVTX) ? 0 : EPERM;
}

int LinkVerdict(const struct stat& link, unsigned flags) {
    return IsAcceptedOwner(link.st_uid, flags) ? 0 : EPERM;
}

int FileVerdict(const struct stat& file, unsigned flags) {
    if (!S_ISREG(file.st_mode)) return ENXIO;
    if (!IsAcceptedOwner(file.st_uid, flags) || (file.st_mode & (S_IWGRP | S_IWOTH))) return EACCES;
    return 0;
}
