// Stream methods: known answers against openssl enc / RFC 6229, the IV
// contract of the base class, and the ChaCha20 keystream position rules.

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "relay/ciphers/ChaCha20Cryptor.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/ciphers/RC4Cryptor.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace {

// Longer than 20 bytes, so the block-mode test can split it into a 20-byte first call and a
// remainder.
const std::string kPlain = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox!!";

// Byte i is (i * 7 + 3) mod 256, so the data starts 03 0a 11 18.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

TEST(KeyDerivation, MatchesOpensslBytesToKey) {
    // openssl enc -aes-256-cfb -nosalt -md md5 -P -k <password>
    uint8_t key[32];
    CCryptor::DeriveKey("aes-256-cfb", "larkmoor", key);
    EXPECT_EQ(ToHex(key, 32), "9ecb40bc64a50099a9972f0846f0d813c8f6f1e758501cb4601aca812735b140");
    // An empty password still yields a full 32-byte key.
    CCryptor::DeriveKey("aes-256-cfb", "", key);
    EXPECT_EQ(ToHex(key, 32), "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f");
    // The method name only separates cache entries.
    uint8_t other[32];
    CCryptor::DeriveKey("aes-128-cfb", "larkmoor", other);
    // The second call for the same method and password comes from the cache. The 32 bytes match
    // the aes-256-cfb result, so the method does not change the derived bytes.
    CCryptor::DeriveKey("aes-128-cfb", "larkmoor", other);
    EXPECT_EQ(ToHex(other, 32), "9ecb40bc64a50099a9972f0846f0d813c8f6f1e758501cb4601aca812735b140");
}

TEST(StreamCryptor, BlockModesMatchOpensslEnc) {
    // openssl enc -<method> -K <derived key prefix> -iv 000102..0f
    struct Case {
        const char* method;
        const char* cipher;
    } cases[] = {
        {"aes-128-cfb",
         "f1f050a05ff1c28256d2da19a651bc1ac0e0d7f2b09454f25eb61e6532c694e4f2ffdb86dec9c74786d872240f9167d827a"
         "4055431a01ea3b5a8373cfc42ba7feb08655d86a7bb9c0a"},
        {"aes-192-cfb",
         "632097dcbc0013de2eee824dd60c5e6fff96aa12f20f67d5022e9df595a9ab9549872750f87b22dd5a5f57cbf3ab60181bd"
         "f7d15209178ffcf1217c593f807aca4f988108d5f1cf05d"},
        {"aes-256-cfb",
         "15bc7fd3d901878e3aa4b04ab07374c784a5b1df6351b3508c3a3e05c2b542f564202c6456a26a5b29030aae44890eb98ca"
         "4e6ea289925419c4dfd7347c215768ad1a76a19ff84e936"},
        {"aes-128-ctr",
         "f1f050a05ff1c28256d2da19a651bc1a1e38fd53280d2e8a41f7436b38ef76728ce8f35bdfcf47b1a88d86efacc53e8d522"
         "732658be90004f09aff7f190342384a46a5fd0b2f928056"},
        {"aes-256-ctr",
         "15bc7fd3d901878e3aa4b04ab07374c756a17b7ee858189c1183384af987ddff86e17df2a60798ff0e71061b8ed2d581cf4"
         "93c0192b423806f543638f0eab0d1c12d1beb5a51e7a8a7"},
        {"camellia-128-cfb",
         "94f1f4e52f244a68f240aa3a753fcae152be846fa37e2dd67d2877cdf1d74270c3e8655684fa7e6f420a1ac04b965d9a9a2"
         "9bbd5ac4ec975dee61e85c1957451822ff967231a5a2fc8"},
        {"camellia-256-cfb",
         "92b60eff6faa8c02f3fd0f2f8ee0b8a2705c664135049ba72102ac05c32ff83adcf4694cc5ee9b0edb7968c915736d300d8"
         "62e2f36f0d5687e7ba53736d6f38270c3506d4dda5f8395"},
    };
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto enc = CreateCryptor(c.method, "larkmoor");
        ASSERT_TRUE(enc);
        // The first Encrypt emits whatever send_iv holds at that moment, so writing it here fixes
        // the IV on the wire.
        std::memcpy(enc->send_iv, FromHex(iv).data(), 16);
        ByteBuffer wire;
        // Two calls: the second continues the same keystream.
        ASSERT_EQ(enc->Encrypt(reinterpret_cast<const uint8_t*>(kPlain.data()), 20, wire, false), 1);
        // The first output is 16 IV bytes followed by 20 ciphertext bytes.
        std::string got = ToHex(wire);
        ASSERT_EQ(enc->Encrypt(reinterpret_cast<const uint8_t*>(kPlain.data()) + 20,
                               static_cast<int>(kPlain.size()) - 20, wire, false),
                  1);
        got += ToHex(wire);
        EXPECT_EQ(got, iv + c.cipher);

        // A fresh cryptor takes the IV from the front of the stream, so its own random IV plays no
        // part in receiving.
        auto dec = CreateCryptor(c.method, "larkmoor");
        const auto bytes = FromHex(iv + c.cipher);
        ByteBuffer back;
        int need_more = 0;
        ASSERT_EQ(dec->Decrypt(bytes.data(), static_cast<int>(bytes.size()), back, need_more, false), 1);
        EXPECT_EQ(Bytes(back), Bytes(kPlain));
    }
}

TEST(StreamCryptor, Rc4MatchesRfc6229) {
    CRC4Cryptor rc4("any", false, 0);
    const auto key = FromHex("0102030405060708090a0b0c0d0e0f10");
    // The raw key replaces the stored one. With no IV prefix, encrypting zeros outputs the
    // keystream itself.
    std::memcpy(rc4.send_key, key.data(), 16);
    const std::vector<uint8_t> zeros(16, 0);
    ByteBuffer ks;
    ASSERT_EQ(rc4.Encrypt(zeros.data(), 16, ks, false), 1);
    EXPECT_EQ(ToHex(ks), "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(StreamCryptor, Rc4Md5KeepsTheDerivedKeyAndKeysEachDirectionFromItsIv) {
    CRC4Cryptor a("pw", true, 16), b("pw", true, 16);
    uint8_t derived[32];
    // A copy of the derived key, compared after use to show that the key is left unchanged.
    std::memcpy(derived, a.key, 32);
    EXPECT_EQ(RoundTrip(a, b, Bytes(kPlain)), Bytes(kPlain));
    EXPECT_EQ(ToHex(a.key, 32), ToHex(derived, 32));
    uint8_t scratch[32];
    std::memcpy(scratch, derived, 16);
    std::memcpy(scratch + 16, a.send_iv, 16);
    uint8_t want[16];
    Md5Hash(scratch, 32, want);
    // send_key is the MD5 of the first 16 derived-key bytes followed by the 16-byte send IV.
    // Having read that IV, b reaches the same recv_key.
    EXPECT_EQ(ToHex(a.send_key, 16), ToHex(want, 16));
    EXPECT_EQ(ToHex(b.recv_key, 16), ToHex(want, 16));
}

TEST(StreamCryptor, EveryStreamMethodRoundTripsWithItsIvInFront) {
    struct Case {
        const char* method;
        int iv_len;
    } cases[] = {
        {"aes-128-cfb", 16},   {"aes-192-ctr", 16}, {"camellia-192-cfb", 16}, {"salsa20", 8}, {"chacha20", 8},
        {"chacha20-ietf", 12}, {"rc4-md5", 16},     {"rc4-md5-6", 6},         {"rc4", 0},     {"none", 0}};
    const auto plain = Pattern(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto a = CreateCryptor(c.method, "pw");
        auto b = CreateCryptor(c.method, "pw");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->iv_len, c.iv_len);
        ByteBuffer wire;
        // An empty call still emits the IV; for rc4 and none, iv_len is 0, so the output is empty.
        ASSERT_EQ(a->Encrypt(nullptr, 0, wire, false), 1);
        EXPECT_EQ(ToHex(wire), ToHex(a->send_iv, c.iv_len));  // an empty first call is just the IV
        ByteBuffer rest;
        ASSERT_EQ(a->Encrypt(plain.data(), static_cast<int>(plain.size()), rest, false), 1);
        // After the IV there is no expansion: these methods output one byte per input byte.
        EXPECT_EQ(rest.size(), plain.size());
        wire.append(rest.data(), rest.size());
        ByteBuffer back;
        int need_more = 0;
        ASSERT_EQ(b->Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, false), 1);
        EXPECT_EQ(Bytes(back), plain);
        // none passes bytes through unchanged, so it is the only method whose output may match the
        // plaintext.
        if (std::string(c.method) != "none") {
            EXPECT_NE(ToHex(rest.data(), 32), ToHex(plain.data(), 32));
        }
        // The other direction is independent: b's own stream decrypts at a.
        EXPECT_EQ(RoundTrip(*b, *a, plain), plain);
    }
}

TEST(StreamCryptor, OddPiecesGiveTheSameStream) {
    const auto plain = Pattern(6000);
    for (const char* m :
         {"aes-128-cfb", "aes-256-ctr", "camellia-128-cfb", "salsa20", "rc4-md5", "chacha20-ietf"}) {
        SCOPED_TRACE(m);
        auto a = CreateCryptor(m, "pw"), b = CreateCryptor(m, "pw");
        std::vector<uint8_t> wire, back;
        ByteBuffer out;
        size_t pos = 0, step = 1;
        while (pos < plain.size()) {
            const size_t n = std::min(step, plain.size() - pos);
            ASSERT_EQ(a->Encrypt(plain.data() + pos, int(n), out, false), 1);
            wire.insert(wire.end(), out.data(), out.data() + out.size());
            pos += n;
            // Encrypt pieces run 1, 8, 43, 218, 1093, ...; the decrypt pieces below run 7, 22, 67,
            // 202, ..., so the two cuttings differ.
            step = step * 5 % 1999 + 3;
        }
        pos = 0;
        step = 7;
        int need_more = 0;
        while (pos < wire.size()) {
            const size_t n = std::min(step, wire.size() - pos);
            ASSERT_EQ(b->Decrypt(wire.data() + pos, int(n), out, need_more, false), 1);
            back.insert(back.end(), out.data(), out.data() + out.size());
            pos += n;
            step = step * 3 % 2011 + 1;
        }
        EXPECT_EQ(back, plain);
    }
}

TEST(StreamCryptor, ShortFirstReadsKeepTheirIvBytes) {
    auto a = CreateCryptor("aes-256-ctr", "pw");
    auto b = CreateCryptor("aes-256-ctr", "pw");
    ByteBuffer wire, back;
    ASSERT_EQ(a->Encrypt(reinterpret_cast<const uint8_t*>(kPlain.data()), static_cast<int>(kPlain.size()),
                         wire, false),
              1);
    // Feed 5 bytes, then 1 byte, then the rest: nothing is lost.
    std::vector<uint8_t> got;
    int need_more = 0;
    size_t pos = 0;
    for (size_t step : {5u, 1u, 12u}) {
        ASSERT_EQ(b->Decrypt(wire.data() + pos, static_cast<int>(step), back, need_more, false), 1);
        // Reads of 5 and 1 bytes leave the 16-byte IV unfinished. The 12-byte read reaches 18
        // bytes, completing the IV with 2 bytes to spare.
        EXPECT_EQ(need_more, pos + step < 16 ? 1 : 0);
        got.insert(got.end(), back.data(), back.data() + back.size());
        pos += step;
    }
    ASSERT_EQ(b->Decrypt(wire.data() + pos, static_cast<int>(wire.size() - pos), back, need_more, false), 1);
    got.insert(got.end(), back.data(), back.data() + back.size());
    EXPECT_EQ(got, Bytes(kPlain));
}

TEST(StreamCryptor, ResetIVStartsNewStreamsBothWays) {
    auto a = CreateCryptor("chacha20-ietf", "pw");
    auto b = CreateCryptor("chacha20-ietf", "pw");
    const auto plain = Pattern(100);
    EXPECT_EQ(RoundTrip(*a, *b, plain), plain);
    const std::string old_iv = ToHex(a->send_iv, 12);
    // ResetIV on both ends: a draws a new send IV, and b goes back to expecting an IV at the front
    // of the stream.
    a->ResetIV();
    b->ResetIV();
    EXPECT_NE(ToHex(a->send_iv, 12), old_iv);
    ByteBuffer wire;
    a->Encrypt(plain.data(), 10, wire, false);
    // The new 12-byte IV is sent again, ahead of the 10 ciphertext bytes.
    EXPECT_EQ(wire.size(), 22u);
    EXPECT_EQ(ToHex(wire.data(), 12), ToHex(a->send_iv, 12));
    ByteBuffer back;
    int need_more = 0;
    ASSERT_EQ(b->Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, false), 1);
    EXPECT_EQ(Bytes(back), std::vector<uint8_t>(plain.begin(), plain.begin() + 10));
}

TEST(StreamCryptor, ChaCha20SplitCallsEqualOneCall) {
    for (const char* method : {"chacha20", "chacha20-ietf"}) {
        SCOPED_TRACE(method);
        auto whole = CreateCryptor(method, "pw");
        auto split = CreateCryptor(method, "pw");
        // split starts from whole's IV, so the two keystreams are the same.
        std::memcpy(split->send_iv, whole->send_iv, 32);
        const auto plain = Pattern(1000);
        ByteBuffer one, part;
        whole->Encrypt(plain.data(), static_cast<int>(plain.size()), one, false);
        std::vector<uint8_t> joined;
        size_t pos = 0;
        // The pieces sum to 1000 and include sizes just under, at and just over the 64-byte block,
        // starting at offsets that are not block-aligned.
        for (size_t step : {10u, 100u, 1u, 63u, 64u, 65u, 697u}) {
            split->Encrypt(plain.data() + pos, static_cast<int>(step), part, false);
            joined.insert(joined.end(), part.data(), part.data() + part.size());
            pos += step;
        }
        ASSERT_EQ(pos, plain.size());
        EXPECT_EQ(joined, Bytes(one));
    }
}

TEST(StreamCryptor, ChaCha20CountersRunPastFourGiB) {
    // A direction positioned past 2^32 bytes continues at its keystream block
    // instead of wrapping to block 0.
    auto at = CreateCryptor("chacha20", "pw");
    auto& c = static_cast<CChaCha20Cryptor&>(*at);
    ByteBuffer wire;
    // The empty call sends the IV, so the later output is ciphertext only.
    c.Encrypt(nullptr, 0, wire, false);
    // 2^32 + 10 bytes in means block 2^26 (pos / 64), at offset 10 within it.
    const uint64_t pos = (1ULL << 32) + 10;
    c.send_counter = pos;
    const std::vector<uint8_t> zeros(128, 0);
    c.Encrypt(zeros.data(), 64, wire, false);
    uint8_t ks[128];
    // Reference keystream from libsodium: 128 bytes starting at block 2^26, of which bytes 10 to
    // 73 must match.
    crypto_stream_chacha20_xor_ic(ks, zeros.data(), 128, c.send_iv, pos / 64, c.key);
    EXPECT_EQ(ToHex(wire), ToHex(ks + pos % 64, 64));
    // The byte counter moves on by the 64 bytes encrypted.
    EXPECT_EQ(c.send_counter, pos + 64);
}

// The relay opens every datagram from the node after ResetReceive alone:
// each datagram's own IV or salt keys it, and the send IV stays as it was.
TEST(StreamCryptor, ResetReceiveOpensEachDatagramAndKeepsTheSendIv) {
    for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "aes-128-ctr",
                               "chacha20", "chacha20-ietf", "salsa20", "rc4-md5"}) {
        SCOPED_TRACE(method);
        auto node = CreateCryptor(method, "pw");
        auto relay = CreateCryptor(method, "pw");
        ASSERT_TRUE(node && relay);
        // Saved to show that receiving does not change the sending IV.
        const std::string sendIv = ToHex(relay->send_iv, relay->iv_len);
        for (size_t n : {40u, 100u, 7u}) {
            const auto plain = Pattern(n);
            // The sending side uses a fresh IV or salt for each datagram.
            node->ResetIV();
            ByteBuffer wire, back;
            ASSERT_EQ(node->Encrypt(plain.data(), static_cast<int>(n), wire, true), 1);
            // Only the receive side is reset before each datagram.
            relay->ResetReceive();
            int need_more = 0;
            ASSERT_EQ(relay->Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, true), 1);
            EXPECT_EQ(Bytes(back), plain);
        }
        EXPECT_EQ(ToHex(relay->send_iv, relay->iv_len), sendIv);
    }
}
