/*
 * Calls write until every byte of the string is out, resuming after short writes and EINTR.
 */
#include "platform/WriteAll.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write that takes nothing would loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}
