/*
 * Checks that the last-error value belongs to each thread: a new thread starts at zero and its own
 * setting does not reach back. SetLastErrorFromErrno both stores errno and returns it.
 */
#include "platform/winapi/LastError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(LastError, IsPerThread) {
    platform::SetLastError(5);
    uint32_t seen = 99;
    std::thread other([&] {
        seen = platform::GetLastError();
        platform::SetLastError(7);
    });
    other.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(platform::GetLastError(), 5u);
    errno = 13;
    EXPECT_EQ(platform::SetLastErrorFromErrno(), 13u);
    EXPECT_EQ(platform::GetLastError(), 13u);
}

}  // namespace
