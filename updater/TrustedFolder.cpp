#include "updater/TrustedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Folders.h"

namespace casswin {

// A link is refused even when it is root's: the library's folder comes
// resolved, so a link on the way is never one it needs.
int OpenTrustedFolder(const std::string& path) { return OpenOwnFolder(path); }

int OpenTrustedFile(int folder, const std::string& name) {
    // Non-blocking: a pipe in the file's place must not hang the open.
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace casswin
