#include "platform/process/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

void OpenStandardDescriptors() {
    // In order: with every lower number open, the open takes this one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened == fd) continue;
        if (opened >= 0 && dup2(opened, fd) == fd) {
            close(opened);
            continue;
        }
        _exit(127);
    }
}

namespace {

// Ahead of every library's constructor (a library that opens a file as it
// loads would take the number first). The entry is in this file, so any
// program that calls the function above has it.
void OpenBeforeLibraries(int, char**, char**) { OpenStandardDescriptors(); }

[[gnu::used,
  gnu::section(".preinit_array")]] void (*const gOpenBeforeLibraries)(int, char**,
                                                                      char**) = &OpenBeforeLibraries;

}  // namespace

}  // namespace platform
