/*
 * Reads a descriptor to its end in 8 KiB chunks, retrying interrupted reads and failing with EFBIG
 * before the total would pass `limit`.
 */
#include "platform/files/ReadToEnd.h"

#include <unistd.h>

#include <cerrno>

bool ReadToEnd(int fd, size_t limit, std::string* out) {
    out->clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (size_t(n) > limit - out->size()) {
            errno = EFBIG;
            return false;
        }
        out->append(buffer, size_t(n));
    }
}
