#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Folders.h"
#include "tests/support/TempFolder.h"

namespace {

off_t SizeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Two files trade places at one name as fast as the kernel lets them,
// while the name is opened for writing with O_TRUNC. A file is emptied only
// once it is known to be the one looked at: a file refused for having
// changed meanwhile keeps every byte, and so does the one not opened.
TEST(OpenRegularAt, TruncatesOnlyTheFileItChecked) {
    TempFolder temp("openregular");
    const std::string bytes(4096, 'x');
    std::ofstream(temp.path() + "/name") << bytes;
    std::ofstream(temp.path() + "/other") << bytes;
    int folder = open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Both files, held whatever name they have.
    const int first = openat(folder, "name", O_RDONLY | O_CLOEXEC),
              second = openat(folder, "other", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) renameat2(folder, "name", folder, "other", RENAME_EXCHANGE);
    });
    int refused = 0, emptied = 0;
    for (int i = 0; i < 1000 && emptied == 0; ++i) {
        int fd = OpenRegularAt(folder, "name", O_WRONLY | O_TRUNC);
        if (fd < 0) {
            ASSERT_EQ(errno, EAGAIN) << strerror(errno);
            ++refused;
        }
        struct stat got {};
        if (fd >= 0) fstat(fd, &got);
        for (int held : {first, second}) {
            struct stat st {};
            fstat(held, &st);
            bool opened = fd >= 0 && st.st_ino == got.st_ino;
            if (!opened && SizeOf(held) != off_t(bytes.size())) ++emptied;
            if (opened) {
                ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
            }
        }
        if (fd >= 0) close(fd);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(emptied, 0) << "a file was emptied that was not the one opened (" << refused << " refused)";
    close(first);
    close(second);
    close(folder);
}

}  // namespace
