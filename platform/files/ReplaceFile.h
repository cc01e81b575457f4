// A file replaced whole: a reader, or a start after a crash or a power
// loss, finds the old bytes or the new ones, never part of either.
#pragma once
#include <sys/stat.h>

#include <string>

namespace platform {

// Replaces `path` with `data`: a new file (O_EXCL|O_NOFOLLOW, same folder)
// written, synced and renamed over the path, then the folder synced, so a
// crash leaves the old file or the new one, never part of one. Its mode is
// `mode`, or the existing regular file's mode where that is narrower; a
// symlink at the path is replaced, its target untouched. True on success;
// the new file's status in *written when given.
bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                           struct stat* written = nullptr);
// The same for the entry `name` of the open folder `folder`: nothing is
// looked up by path, so the folder stays the one that was opened.
bool ReplaceFileAt(int folder, const std::string& name, const std::string& data, unsigned mode,
                   struct stat* written = nullptr);

}  // namespace platform
