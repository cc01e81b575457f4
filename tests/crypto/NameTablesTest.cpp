/*
 * Checks the cipher, protocol and obfs name tables: lookups ignore case, and copies append rows in
 * table order. Also covers the IP and loopback host-text checks, and the CreateCryptor and
 * CreateObfsOrProtocol factories, including a forced libsodium failure.
 */
#include "relay/ciphers/NameTables.h"

#include <gtest/gtest.h>

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/CreateObfsOrProtocol.h"

TEST(NameTables, LookupsIgnoreCaseAndStopAtTheEndMark) {
    // none sits at index 20, the last of the 21 cipher names.
    EXPECT_EQ(IndexOfCipherName("none"), 20);
    EXPECT_EQ(IndexOfCipherName("AES-128-CFB"), 0);
    EXPECT_EQ(IndexOfCipherName(""), -1);
    EXPECT_EQ(IndexOfProtocolName("AUTH_CHAIN_B"), 5);
    EXPECT_EQ(IndexOfObfsName("tls1.2_ticket_fastauth"), 5);
    // origin is absent from the obfs table, though CreateObfsOrProtocol still builds it.
    EXPECT_EQ(IndexOfObfsName("origin"), -1);
    EXPECT_TRUE(IsCipherName("Rc4-Md5-6"));
    EXPECT_FALSE(IsProtocolName(""));
    EXPECT_TRUE(IsObfsName("HTTP_POST"));
}

TEST(NameTables, CopiesAppendInTableOrder) {
    std::vector<std::string> ciphers;
    EXPECT_EQ(CopyCipherTable(ciphers), 21);
    EXPECT_EQ(ciphers.front(), "aes-128-cfb");
    EXPECT_EQ(ciphers.back(), "none");
    std::vector<std::string> three{"a", "b", "c"};
    // Copies append and return the new size: 3 existing names plus 21 gives 24.
    EXPECT_EQ(CopyCipherTable(three), 24);
    std::vector<NameFlagEntry> rows;
    EXPECT_EQ(CopyProtocolTable(rows), 6);
    EXPECT_EQ(rows[2].name, "auth_aes128_md5");
    EXPECT_EQ(rows[2].takes_parameter, 1);
    // rows still holds the 6 protocol rows, so the obfs copy brings it to 12, and rows[9] is obfs
    // entry 3.
    EXPECT_EQ(CopyObfsTable(rows), 12);
    EXPECT_EQ(rows[9].name, "random_head");
    EXPECT_EQ(rows[9].takes_parameter, 0);
}

TEST(NameTables, HostTexts) {
    EXPECT_TRUE(IsIpAddressA("::1"));
    EXPECT_TRUE(IsIpAddressA("10.0.0.1"));
    EXPECT_FALSE(IsIpAddressA("word"));
    // The all-ones IPv4 text is refused, as is a null pointer.
    EXPECT_FALSE(IsIpAddressA("255.255.255.255"));
    EXPECT_FALSE(IsIpAddressA(nullptr));
    EXPECT_FALSE(IsIpAddressW(L""));
    EXPECT_TRUE(IsIpAddressW(L"192.168.1.1"));
    EXPECT_FALSE(IsIpAddressW(L"h\u00e9llo"));
    // Only numeric 127 addresses count; the name localhost does not.
    EXPECT_TRUE(IsLoopbackHost(L"127.8.9.10"));
    EXPECT_FALSE(IsLoopbackHost(L"localhost"));
    EXPECT_FALSE(IsLoopbackHost(L"10.0.0.1"));
}

TEST(CreateCryptor, BuildsEveryListedMethodWithItsSizes) {
    struct Case {
        const char* name;
        int key_len, iv_len;
    } cases[] = {
        {"aes-128-cfb", 16, 16},
        {"aes-192-cfb", 24, 16},
        {"aes-256-cfb", 32, 16},
        {"aes-128-ctr", 16, 16},
        {"aes-192-ctr", 24, 16},
        {"aes-256-ctr", 32, 16},
        {"salsa20", 32, 8},
        {"chacha20", 32, 8},
        {"chacha20-ietf", 32, 12},
        {"camellia-128-cfb", 16, 16},
        {"camellia-192-cfb", 24, 16},
        {"camellia-256-cfb", 32, 16},
        {"aes-256-gcm", 32, 12},
        {"aes-192-gcm", 24, 12},
        {"aes-128-gcm", 16, 12},
        {"chacha20-ietf-poly1305", 32, 12},
        {"xchacha20-ietf-poly1305", 32, 24},
        {"rc4-md5-6", 16, 6},
        {"rc4-md5", 16, 16},
        {"rc4", 16, 0},
        {"none", 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = CreateCryptor(c.name, "pw");
        ASSERT_TRUE(cipher);
        // method_name holds the table spelling, so the upper-case request further down comes back
        // in lower case.
        EXPECT_EQ(cipher->method_name, c.name);
        EXPECT_EQ(cipher->key_len, c.key_len);
        EXPECT_EQ(cipher->iv_len, c.iv_len);
    }
    auto upper = CreateCryptor("AES-256-CFB", "pw");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->method_name, "aes-256-cfb");
    // A trailing space is not trimmed, so the name is refused.
    EXPECT_FALSE(CreateCryptor("aes-256-cfb ", "pw"));
    EXPECT_FALSE(CreateCryptor("", "pw"));
}

TEST(CreateCryptor, SodiumFailureRefusesTheLibsodiumMethods) {
    // The flag is process-wide. The checks below use EXPECT, which keeps going on failure, so the
    // flag is cleared again before the test ends.
    SetSodiumFailedForTesting(true);
    for (const char* m : {"chacha20", "chacha20-ietf", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"})
        EXPECT_FALSE(CreateCryptor(m, "pw")) << m;
    // AES-GCM does not depend on the flag.
    EXPECT_TRUE(CreateCryptor("aes-256-gcm", "pw"));
    SetSodiumFailedForTesting(false);
    EXPECT_TRUE(CreateCryptor("chacha20", "pw"));
}

TEST(CreateObfsOrProtocol, BuildsTheRegisteredPlugins) {
    // Plugin names are looked up ignoring case, and origin drops its parameter.
    auto origin = CreateObfsOrProtocol("ORIGIN", "ignored");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->GetMethodName(), "origin");
    EXPECT_EQ(origin->parameter, "");
    auto plain = CreateObfsOrProtocol("plain", "x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->GetMethodName(), "plain");
    EXPECT_EQ(plain->own_overhead, 0);
    EXPECT_FALSE(CreateObfsOrProtocol("", ""));
    EXPECT_FALSE(CreateObfsOrProtocol("no_such_plugin", ""));
}
