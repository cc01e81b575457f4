#include "updater/TrustedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace casswin {
namespace {

bool Trusted(int fd, bool last) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersWrite || (!last && (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

int OpenTrustedFolder(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(pos, end - pos);
        if (name == "." || name == "..") {
            errno = EINVAL;
            return -1;
        }
        if (!name.empty()) names.push_back(name);
        pos = end + 1;
    }
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : names) {
        if (fd < 0) return -1;
        if (!Trusted(fd, false)) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        errno = e;
        fd = next;
    }
    if (fd >= 0 && !Trusted(fd, true)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace casswin
