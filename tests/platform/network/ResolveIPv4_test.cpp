/*
 * Checks platform::ResolveIPv4 on a dotted address, a hosts-file name, an empty string and null,
 * and that failure leaves the output untouched.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/network/ResolveIPv4.h"

namespace {

TEST(ResolveIPv4, AnswersFromTheSystemResolver) {
    struct Case {
        const char* host;
        bool found;
        const char* address;
    } cases[] = {
        {"192.0.2.7", true, "192.0.2.7"},  // dotted: no lookup
        {"localhost", true, "127.0.0.1"},  // from the hosts file
        {"", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        in_addr out{};
        out.s_addr = 0x01020304;
        ASSERT_EQ(platform::ResolveIPv4(c.host, &out), c.found);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &out, text, sizeof text);
        EXPECT_STREQ(text, c.found ? c.address : "4.3.2.1");  // untouched on failure
    }
}

}  // namespace
