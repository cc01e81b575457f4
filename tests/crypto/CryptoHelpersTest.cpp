/*
 * Known-answer checks for the hashing, HMAC, HKDF, AES-block, xorshift and head-size helpers, then
 * checks on the random source. The source can be scripted with ScopedRandomSourceForTesting and
 * the system source returns when the scope ends. Draws do not repeat across refills or in a forked
 * child. The key cache, the xorshift state and the random source give consistent results when used
 * from eight threads at once.
 */
#include "relay/ciphers/CryptoHelpers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "tests/crypto/CryptoTestUtil.h"
#include "tests/support/BoundedWait.h"

TEST(CryptoHelpers, XorShiftStartsWithTheKnownSequence) {
    uint64_t s0 = 0x10000000ULL, s1 = 0xFFFFFFFFULL;
    // XorShiftStep takes both state words by reference and advances them, so each call returns the
    // next value of the same sequence.
    EXPECT_EQ(XorShiftStep(s0, s1), 0x00080005EFFFF7BFULL);
    EXPECT_EQ(XorShiftStep(s0, s1), 0x007FFFC9027F80FBULL);
    EXPECT_EQ(XorShiftStep(s0, s1), 0x028000C911FF913BULL);
}

TEST(CryptoHelpers, GetHeadSize) {
    struct Case {
        std::vector<uint8_t> data;
        int want;
    } cases[] = {
        {{0x01, 0x7F}, 7}, {{0x04, 0x00}, 19}, {{0x03, 0xC8}, 204}, {{0x13, 0x05}, 9},
        {{0x02, 0x01}, 5}, {{0x05, 0x00}, 30}, {{0x01}, 30},        {{}, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetHeadSize(c.data.data(), static_cast<int>(c.data.size())), c.want);
    // A null pointer gives 30 even with a length of 10.
    EXPECT_EQ(GetHeadSize(nullptr, 10), 30);
}

TEST(CryptoHelpers, AesEncryptBlockMatchesFips197) {
    const auto key = FromHex("000102030405060708090a0b0c0d0e0f");
    const auto in = FromHex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    // AesEncryptBlock returns 0 on success and writes one 16-byte block.
    EXPECT_EQ(AesEncryptBlock(key.data(), in.data(), out), 0);
    EXPECT_EQ(ToHex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(CryptoHelpers, HkdfSha1MatchesRfc5869) {
    // RFC 5869 test case 4.
    const std::vector<uint8_t> ikm(11, 0x0b);
    const auto salt = FromHex("000102030405060708090a0b0c");
    const auto info = FromHex("f0f1f2f3f4f5f6f7f8f9");
    uint8_t okm[42];
    // 42 output bytes need three 20-byte HMAC-SHA1 blocks, with the last one cut to 2 bytes.
    HkdfSha1(okm, sizeof(okm), ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size());
    EXPECT_EQ(ToHex(okm, 42),
              "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
}

TEST(CryptoHelpers, DigestsAndHmacs) {
    uint8_t md5[16], sha1[20], a[20], b[20], pair[20];
    Md5Hash("abc", 3, md5);
    EXPECT_EQ(ToHex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    Sha1Hash("abc", 3, sha1);
    EXPECT_EQ(ToHex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // RFC 2202 case 2.
    HmacMd5("Jefe", 4, "what do ya want for nothing?", 28, md5);
    EXPECT_EQ(ToHex(md5, 16), "750c783e6ab0b503eaa86e310a5db738");
    HmacSha1("Jefe", 4, "what do ya want for nothing?", 28, a);
    EXPECT_EQ(ToHex(a, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // HmacSha1Digest takes the output first, then the data, then the key, the reverse of
    // HmacSha1's order, and gives the same result.
    HmacSha1Digest(b, "what do ya want for nothing?", 28, "Jefe", 4);
    EXPECT_EQ(ToHex(a, 20), ToHex(b, 20));
    // A key pair longer than 48 bytes together is used whole.
    const std::string k1(40, 'x'), k2(30, 'y'), whole = k1 + k2;
    HmacSha1KeyPair(pair, "data", 4, k1.data(), k1.size(), k2.data(), k2.size());
    HmacSha1(whole.data(), whole.size(), "data", 4, a);
    EXPECT_EQ(ToHex(pair, 20), ToHex(a, 20));
}

TEST(CryptoHelpers, RandomSourceCanBeScriptedAndRestored) {
    uint8_t buf[8] = {};
    {
        ScopedRandomSourceForTesting script(CountingSource, nullptr);
        RandomBytes(buf, 8);
        // The counting source fills each request starting from 0, so the eight bytes are 00 to 07.
        EXPECT_EQ(ToHex(buf, 8), "0001020304050607");
        // The next request starts at 0 again, and its four bytes read little-endian give
        // 0x03020100. That value is reduced modulo 101, so the bound of 100 is inclusive.
        EXPECT_EQ(DrawRandomInt(100), 0x03020100u % 101);
    }
    // The system source again: 64 draws of 8 bytes are all different.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        RandomBytes(buf, 8);
        seen.insert(ToHex(buf, 8));
    }
    EXPECT_EQ(seen.size(), 64u);
    // The bound is inclusive here too, so values run from 0 to 12.
    for (int i = 0; i < 1000; ++i) EXPECT_LE(DrawRandomInt(12), 12u);
}

// Small draws come from a per-thread block of the system's output: across
// many refills no draw repeats, and a forked child draws bytes of its own,
// not the ones its parent's block still holds.
TEST(CryptoHelpers, RandomDrawsNeverRepeatAcrossRefillsOrAFork) {
    std::set<std::string> seen;
    uint8_t buf[16];
    for (int i = 0; i < 2000; ++i) {
        // Draws alternate between 16 and 12 bytes, so the refill boundary falls at varied offsets.
        RandomBytes(buf, i % 2 ? 12 : 16);
        seen.insert(ToHex(buf, i % 2 ? 12 : 16));
    }
    EXPECT_EQ(seen.size(), 2000u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        RandomBytes(buf, 16);
        // _exit leaves the child without running the test framework's exit handling. The exit
        // status reports whether all 16 bytes reached the pipe.
        _exit(write(fds[1], buf, 16) == 16 ? 0 : 1);
    }
    uint8_t theirs[16] = {};
    // The parent draws after the fork, and its bytes must differ from the child's.
    RandomBytes(buf, 16);
    ASSERT_EQ(read(fds[0], theirs, 16), 16);
    int status = 0;
    // Waits at most ten seconds for the child, so a stuck child fails the test instead of hanging
    // it.
    EXPECT_TRUE(bounded::ChildEnded(child, &status, std::chrono::seconds(10)))
        << bounded::RanOut("the forked child", std::chrono::seconds(10));
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(ToHex(buf, 16), ToHex(theirs, 16));
}

TEST(CryptoHelpers, SharedStateIsSafeAcrossThreads) {
    // Key cache, xorshift state and the random source are process-wide; run
    // under the thread sanitizer this shows their guards.
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    std::vector<uint64_t> values(8 * 100);
    for (int t = 0; t < 8; ++t) {
        // Each thread derives the key for the same password, writes 100 xorshift values into its
        // own slice of values and draws random bytes.
        threads.emplace_back([&, t] {
            uint8_t key[32];
            CCryptor::DeriveKey("aes-256-cfb", "shared-across-threads", key);
            keys[t] = ToHex(key, 32);
            for (int i = 0; i < 100; ++i) values[t * 100 + i] = XorShiftNext();
            uint8_t r[16];
            RandomBytes(r, sizeof r);
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // Every step was taken once: no two callers saw the same value.
    std::set<uint64_t> distinct(values.begin(), values.end());
    EXPECT_EQ(distinct.size(), values.size());
}
