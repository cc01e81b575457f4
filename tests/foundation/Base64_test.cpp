/*
 * Checks the Base64 encoder and decoders: round trips over fixed cases and over all 256 byte
 * values, where the lenient decoder stops on foreign or leftover characters, and how the URL-safe
 * decoder maps '-' and '_'.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodeAndDecode) {
    struct Case {
        std::string bytes, text;
    };
    // Covers each padding case: one, two and three bytes give two, one and no '='. The last case
    // is built with an explicit length so its leading NUL byte is kept in the string.
    const Case cases[] = {
        {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
        {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(Base64, LenientDecoderStopsAtTheFirstForeignCharacter) {
    struct Case {
        std::string text, bytes;
    };
    const Case cases[] = {
        {"YWI", "ab"},                                         // padding missing
        {"YWI=YWJj", "ab"},                                    // characters after "=" are ignored
        {"YWJj\nYWJj", "abc"},                                 // a line feed ends the body
        {"YWJj YWJj", "abc"},  {"Y", ""},                      // one leftover character gives nothing
        {"YWJjZ", "abc"},      {"YW-j", std::string("a", 1)},  // "-" is foreign to the standard decoder
        {"YW\xC3\xA9", "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, UrlDecodeMapsTheUrlSafeAlphabet) {
    // These three bytes encode using only '+' and '/', so decoding "-_-_" back to them shows both
    // URL-safe characters map onto the standard ones.
    std::string bytes("\xfb\xff\xbf", 3);  // encodes to "+/+/" in the standard alphabet
    ASSERT_EQ(Base64Encode(bytes), "+/+/");
    EXPECT_EQ(Base64UrlDecode("-_-_"), bytes);
    EXPECT_EQ(Base64UrlDecode("-_-_YQ"), bytes + "a");
    EXPECT_EQ(Base64UrlDecode("YWI="), "ab");
    EXPECT_EQ(Base64UrlDecode(""), "");
}

}  // namespace
