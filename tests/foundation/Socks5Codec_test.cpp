/*
 * Checks the SOCKS5 byte writers and readers. A request is a head from PutHead followed by an
 * address from PutIPv4, PutIPv6 or PutDomain, and MessageLength recovers that total from the first
 * five bytes. The user/password sub-negotiation is also built here and its reply judged.
 */
#include "foundation/Socks5Codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one whole request in a buffer as large as any message can be, and reports its length if
// asked.
Bytes Message(uint8_t code, size_t (*put)(uint8_t*), size_t* length = nullptr) {
    uint8_t out[socks5::kMaxMessage];
    size_t n = socks5::PutHead(out, code);
    n += put(out + n);
    if (length) *length = n;
    return Bytes(out, out + n);
}

// Every message a writer makes is measured back to its own length from its
// first five bytes, which is how every reader finds the end of a reply.
TEST(Socks5Codec, WritersAndMessageLengthAgree) {
    static const uint8_t ip4[4] = {10, 0, 0, 1}, port[2] = {0x1F, 0x90};
    static const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* name;
        size_t (*put)(uint8_t*);
        Bytes expected;
    };
    // Each request is four head bytes (version 5, the command, a zero, the address type) plus the
    // address and two port bytes: 4+4+2=10, 4+16+2=22, and 4+1+9+2=16 counting the name's length
    // byte.
    const Case cases[] = {
        {"ipv4",
         [](uint8_t* o) { return socks5::PutIPv4(o, ip4, port); },
         {5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}},
        {"ipv6",
         [](uint8_t* o) { return socks5::PutIPv6(o, ip6, port); },
         {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
        {"name",
         [](uint8_t* o) { return socks5::PutDomain(o, "a.example", port); },
         {5, 1, 0, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x1F, 0x90}},
    };
    for (const Case& c : cases) {
        Bytes m = Message(socks5::kCmdConnect, c.put);
        EXPECT_EQ(m, c.expected) << c.name;
        ASSERT_GE(m.size(), socks5::kMinMessage) << c.name;
        EXPECT_EQ(socks5::MessageLength(m.data()), m.size()) << c.name;
    }
    size_t longest = 0;
    // A 255-byte name is the longest one allowed: 4+1+255+2=262 bytes, which must equal
    // kMaxMessage.
    Message(
        socks5::kCmdConnect, [](uint8_t* o) { return socks5::PutDomain(o, std::string(255, 'x'), port); },
        &longest);
    EXPECT_EQ(longest, socks5::kMaxMessage);
}

TEST(Socks5Codec, RefusesWhatItCannotCarry) {
    uint8_t out[socks5::kMaxAddress] = {};
    const uint8_t port[2] = {0, 80};
    // A name must fit its single length byte with at least one byte, so both an empty name and a
    // 256-byte name give 0.
    EXPECT_EQ(socks5::PutDomain(out, "", port), 0u);
    EXPECT_EQ(socks5::PutDomain(out, std::string(256, 'x'), port), 0u);
    // The length cannot be known for these address-type bytes, so each gives 0 rather than a
    // guess.
    for (uint8_t atyp : {0, 2, 5, 0xFF}) {
        const uint8_t head[5] = {5, 0, 0, atyp, 0};
        EXPECT_EQ(socks5::MessageLength(head), 0u) << int(atyp);
    }
}

TEST(Socks5Codec, UserPasswordExchange) {
    uint8_t out[socks5::kMaxAuthRequest + 1] = {};
    size_t n = socks5::PutUserPassword(out, "al", "pw1");
    EXPECT_EQ(Bytes(out, out + n), (Bytes{1, 2, 'a', 'l', 3, 'p', 'w', '1'}));
    // The layout is version 1, user length, user, password length, password. Empty fields leave
    // 1+1+1=3 bytes, and two 255-byte fields give 1+1+255+1+255=513, the kMaxAuthRequest.
    EXPECT_EQ(socks5::PutUserPassword(out, "", ""), 3u) << "empty fields are the caller's choice";
    const std::string longest(255, 'x');
    EXPECT_EQ(socks5::PutUserPassword(out, longest, longest), socks5::kMaxAuthRequest);
    EXPECT_EQ(socks5::PutUserPassword(out, std::string(256, 'x'), "pw"), 0u);
    EXPECT_EQ(socks5::PutUserPassword(out, "al", std::string(256, 'x')), 0u);

    const uint8_t granted[2] = {1, 0}, refused[2] = {1, 1}, otherVersion[2] = {5, 0};
    // Only version 1 with status 0 counts as accepted; a SOCKS version byte in the reply is
    // refused too.
    EXPECT_TRUE(socks5::UserPasswordAccepted(granted));
    EXPECT_FALSE(socks5::UserPasswordAccepted(refused));
    EXPECT_FALSE(socks5::UserPasswordAccepted(otherVersion));
}

}  // namespace
