/*
 * Checks that a lock name holding parent-folder steps still gives a lock path directly inside the
 * folder set for single instances.
 */
#include "platform/process/SingleInstance.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempFolder.h"

namespace {

TEST(SingleInstance, LockNamesCannotLeaveTheFolder) {
    TempFolder temp("single");
    const std::string dir = temp.path();
    platform::SetSingleInstanceFolder(dir);
    // The path starts with the folder and a slash, and no later slash follows, so it names a file
    // directly in that folder.
    EXPECT_EQ(platform::SingleInstanceLockPath("../../etc/x").rfind(dir + "/", 0), 0u);
    EXPECT_EQ(platform::SingleInstanceLockPath("../../etc/x").find('/', dir.size() + 1), std::string::npos);
    platform::SetSingleInstanceFolder("");
}

}  // namespace
