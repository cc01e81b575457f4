#include "platform/files/ReadToEnd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/files/WriteAll.h"

namespace {

// Passing the limit and a failed read both return false: errno tells them
// apart, whatever it held before (an EINTR retried earlier must not pass
// for the reason).
TEST(ReadToEnd, TellsPassingTheLimitFromAFailedReadWhateverErrnoHeld) {
    struct Case {
        const char* what;
        size_t bytes, limit;
        bool read;
        int error;
    };
    const Case cases[] = {
        {"exactly the limit", 16, 16, true, EINTR},
        {"one byte over", 17, 16, false, EFBIG},
        {"over after many reads", 100100, 100000, false, EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const std::string bytes(c.bytes, 'x');
        std::thread writer([&] {
            EXPECT_TRUE(WriteAll(p[1], bytes));  // more than a pipe holds: written in pieces
            close(p[1]);
        });
        std::string out;
        errno = EINTR;
        EXPECT_EQ(ReadToEnd(p[0], c.limit, &out), c.read);
        EXPECT_EQ(errno, c.error);
        if (c.read) {
            EXPECT_EQ(out, bytes);
        }
        writer.join();  // what was not read fits in the pipe
        close(p[0]);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string out;
    errno = EINTR;
    EXPECT_FALSE(ReadToEnd(p[1], 100, &out));  // the write end: the read fails
    EXPECT_EQ(errno, EBADF);
    close(p[0]);
    close(p[1]);
}

}  // namespace
