#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files/Folders.h"
#include "tests/support/TempFolder.h"

namespace {

// A file and a FIFO trade places at one name as fast as the kernel lets
// them, while the name is opened for reading. What is opened is the file
// looked at, which is the regular file; the FIFO is never opened, not even
// for a moment (for a device an open can be an action of its own), which
// the FIFO's own open events tell. The opens go on until a good number of
// them had a whole exchange run while they did (bounded): a run where the
// two never met would show nothing.
TEST(OpenRegularAt, NeverOpensWhatTookTheNamesPlace) {
    TempFolder temp("openregular");
    std::ofstream(temp.path() + "/name") << "file";
    ASSERT_EQ(mkfifo((temp.path() + "/other").c_str(), 0600), 0);
    int folder = open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct stat file {};
    ASSERT_EQ(fstatat(folder, "name", &file, 0), 0);
    int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, (temp.path() + "/other").c_str(), IN_OPEN), 0);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> exchanges{0};  // counted as each one ends
    std::thread swapper([&] {
        while (!stop)
            if (renameat2(folder, "name", folder, "other", RENAME_EXCHANGE) == 0) ++exchanges;
    });
    int opened = 0, refused = 0, wrong = 0, interleaved = 0;
    for (int i = 0; i < 2000000 && (i < 20000 || interleaved < 1000); ++i) {
        const unsigned before = exchanges;
        int fd = OpenRegularAt(folder, "name", O_RDONLY | O_NONBLOCK | O_NOCTTY);
        // Two ends counted: the second exchange began after the call did.
        interleaved += exchanges - before >= 2;
        if (fd < 0) {
            ASSERT_EQ(errno, ENXIO) << strerror(errno);
            ++refused;
            continue;
        }
        struct stat got {};
        fstat(fd, &got);
        wrong += got.st_ino != file.st_ino;
        ++opened;
        close(fd);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(interleaved, 0) << "no exchange ran while a call did";
    char buffer[4096];
    ssize_t fifoOpens = read(events, buffer, sizeof buffer);
    EXPECT_LE(fifoOpens, 0) << "the FIFO was opened (" << opened << " opened, " << refused << " refused)";
    EXPECT_EQ(wrong, 0);
    close(events);
    close(folder);
}

}  // namespace
