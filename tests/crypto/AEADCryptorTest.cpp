// AEAD methods: wire format against an independent implementation, chunking,
// nonce stepping, partial input across calls, and rejection of bad input.

#include "relay/ciphers/AEADCryptor.h"

#include <gtest/gtest.h>

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace {

// CreateCryptor hands back the base type. The pointer is released and cast down unchecked, so only
// AEAD method names may be passed; a null result stays null.
std::unique_ptr<AEADCryptor> MakeAead(const char* method, const char* password = "larkmoor") {
    return std::unique_ptr<AEADCryptor>(static_cast<AEADCryptor*>(CreateCryptor(method, password).release()));
}

// Gives deterministic, varied bytes: byte i is (i * 13 + 1) mod 256, so the data starts 01 0e 1b
// 28.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
}

}  // namespace

TEST(AEADCryptor, WireFormatMatchesIndependentImplementation) {
    // Expected bytes computed with python3-cryptography: salt 00 01 02 ...,
    // HKDF-SHA1 "ss-subkey", sealed 2-byte length then payload, LE nonces.
    struct Case {
        const char* method;
        const char* tcp;
        const char* udp;
    } cases[] = {
        {"aes-128-gcm",
         "000102030405060708090a0b0c0d0e0fdf6eacd8076a7c2cea9c0ee2a8e28f58ec8197309415d5dee2bd73fd9a85e398bce"
         "e313d74f3d2",
         "000102030405060708090a0b0c0d0e0fb70e3ad3f2132ca47ccd77e904399dfe30d6f045f7"},
        {"chacha20-ietf-poly1305",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f83236759076f7dedd3c4deac02e3ce105af"
         "da117d03da16"
         "98b0d8bc9751fa5b706676aa4eaf622",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1feb430383ee75b1a8884d0ab16c3dc0cebff"
         "316ca39"},
    };
    const auto hello = Bytes(std::string("hello"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::unique_ptr<AEADCryptor> tx, udp_tx;
        {
            ScopedRandomSourceForTesting script(CountingSource, nullptr);
            tx = MakeAead(c.method);
            udp_tx = MakeAead(c.method);
        }
        ByteBuffer wire;
        // Stream form with one chunk: the salt, a 2-byte length sealed into 18 bytes, then 5
        // payload bytes plus a 16-byte tag. For aes-128-gcm that is 16 + 18 + 21 = 55 bytes.
        ASSERT_EQ(tx->Encrypt(hello.data(), 5, wire, false), 1);
        EXPECT_EQ(ToHex(wire), c.tcp);
        // The same output buffer is reused and afterwards holds only the datagram, so Encrypt
        // replaces its contents. A datagram is the salt plus one sealed payload, 16 + 21 = 37
        // bytes for aes-128-gcm.
        ASSERT_EQ(udp_tx->Encrypt(hello.data(), 5, wire, true), 1);
        EXPECT_EQ(ToHex(wire), c.udp);

        // The receiver draws its own salt from the system source. Decryption still works because
        // the datagram carries the salt that keys it.
        auto rx = MakeAead(c.method);
        const auto udp = FromHex(c.udp);
        ByteBuffer back;
        int need_more = 7;
        ASSERT_EQ(rx->Decrypt(udp.data(), static_cast<int>(udp.size()), back, need_more, true), 1);
        EXPECT_EQ(Bytes(back), hello);
    }
}

TEST(AEADCryptor, EveryMethodRoundTripsTcpAndUdp) {
    // 40000 bytes needs three chunks at the 0x3FFF limit (16383 + 16383 + 7234), so the reader
    // crosses the length framing twice.
    const auto plain = Pattern(40000);
    for (const char* m :
         {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
        SCOPED_TRACE(m);
        auto a = MakeAead(m), b = MakeAead(m);
        EXPECT_EQ(RoundTrip(*a, *b, plain), plain);
        EXPECT_EQ(RoundTrip(*b, *a, plain), plain);
        // Both ends are reset before the datagram exchange, so the UDP form is checked from a
        // fresh state rather than after a stream.
        a->ResetIV();
        b->ResetIV();
        const std::vector<uint8_t> dgram(plain.begin(), plain.begin() + 1400);
        EXPECT_EQ(RoundTrip(*a, *b, dgram, true), dgram);
    }
}

TEST(AEADCryptor, ChunksAreAtMost0x3FFFAndStepTheNonceTwice) {
    auto a = MakeAead("aes-256-gcm");
    const auto one = Pattern(16383);
    ByteBuffer wire;
    ASSERT_EQ(a->Encrypt(one.data(), 16383, wire, false), 1);
    // One full chunk is a 32-byte salt, an 18-byte sealed length, 16383 payload bytes and a
    // 16-byte tag: 16449 bytes.
    EXPECT_EQ(wire.size(), 32u + 18 + 16383 + 16);
    // Each chunk seals twice, length then payload, so the little-endian nonce goes from 0 to 2.
    EXPECT_EQ(ToHex(a->send_nonce, 12), "020000000000000000000000");

    auto b = MakeAead("aes-256-gcm");
    const auto two = Pattern(16384);
    ASSERT_EQ(b->Encrypt(two.data(), 16384, wire, false), 1);
    // 16384 bytes split as 16383 + 1 gives 32 + (18 + 16383 + 16) + (18 + 1 + 16) = 16484 bytes.
    // The four seals leave the nonce at 4.
    EXPECT_EQ(wire.size(), 16484u);
    EXPECT_EQ(ToHex(b->send_nonce, 12), "040000000000000000000000");
    // The salt has already been sent, so empty input yields empty output.
    ASSERT_EQ(b->Encrypt(nullptr, 0, wire, false), 1);
    EXPECT_EQ(wire.size(), 0u);
}

TEST(AEADCryptor, PendingInputAcrossSmallReads) {
    auto tx = MakeAead("chacha20-ietf-poly1305");
    auto rx = MakeAead("chacha20-ietf-poly1305");
    ByteBuffer wire, back;
    const auto first = Pattern(14);
    ASSERT_EQ(tx->Encrypt(first.data(), 14, wire, false), 1);
    // A 32-byte chacha salt, then 18 bytes of sealed length and 14 + 16 bytes of sealed payload.
    ASSERT_EQ(wire.size(), 32u + 48);
    int need_more = 0;
    // The salt alone is not enough to start.
    ASSERT_EQ(rx->Decrypt(wire.data(), 32, back, need_more, false), 1);
    EXPECT_EQ(need_more, 1);
    EXPECT_FALSE(rx->salt_received);

    // 20-byte reads: the salt is taken on the second, the chunk completes on the fourth.
    auto rx2 = MakeAead("chacha20-ietf-poly1305");
    // After 20 bytes the salt is incomplete, and after 40 it is taken. After 60, only 28 of the 48
    // chunk bytes are there; after 80 the chunk opens.
    for (int call = 1; call <= 4; ++call) {
        ASSERT_EQ(rx2->Decrypt(wire.data() + (call - 1) * 20, 20, back, need_more, false), 1);
        EXPECT_EQ(rx2->salt_received, call >= 2);
        if (call < 4) {
            EXPECT_EQ(back.size(), 0u);
            EXPECT_EQ(need_more, 1);
        }
    }
    EXPECT_EQ(Bytes(back), first);
    EXPECT_EQ(need_more, 0);

    // A long stream cut at awkward places comes out whole.
    const auto big = Pattern(50000);
    ASSERT_EQ(tx->Encrypt(big.data(), static_cast<int>(big.size()), wire, false), 1);
    std::vector<uint8_t> got;
    size_t pos = 0, step = 1;
    while (pos < wire.size()) {
        const size_t n = std::min(step, wire.size() - pos);
        ASSERT_EQ(rx2->Decrypt(wire.data() + pos, static_cast<int>(n), back, need_more, false), 1);
        // back holds only what this call produced, so the output is gathered in got.
        got.insert(got.end(), back.data(), back.data() + back.size());
        pos += n;
        // Read sizes run 1, 4, 13, 40, 121, 364, ... modulo 7001, cutting length fields and
        // payloads at varied offsets.
        step = step * 3 % 7001 + 1;
    }
    EXPECT_EQ(got, big);
}

TEST(AEADCryptor, BadStreamsAreRefused) {
    const auto plain = Pattern(100);
    // A flipped bit in the length field, in the payload, or in the salt
    // (aes-128-gcm: 16-byte salt, then 18 bytes of sealed length).
    for (size_t flip : {16u + 1, 16u + 18 + 5, 3u}) {
        SCOPED_TRACE(flip);
        auto tx = MakeAead("aes-128-gcm"), rx = MakeAead("aes-128-gcm");
        ByteBuffer wire, back;
        tx->Encrypt(plain.data(), 100, wire, false);
        wire[flip] ^= 1;
        int need_more = 0;
        // Decrypt returns 0 when a seal does not open.
        EXPECT_EQ(rx->Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, false), 0);
    }
    // A well-sealed length of 0x4000.
    auto tx = MakeAead("aes-256-gcm"), rx = MakeAead("aes-256-gcm");
    ByteBuffer wire, back;
    // On a fresh sender, empty input yields just the salt.
    tx->Encrypt(nullptr, 0, wire, false);  // just the salt
    const size_t salt = wire.size();
    wire.resize(salt + 18 + 1);  // a length field is opened once a byte beyond it is there
    const uint8_t len_be[2] = {0x40, 0x00};
    // tx has sealed nothing yet, so this seal uses the first nonce, the one rx expects for its
    // first length field. The value 0x4000 is one above the 0x3FFF chunk limit.
    ASSERT_EQ(tx->Seal(len_be, 2, wire.data() + salt), 1);
    int need_more = 0;
    // The length opens correctly but exceeds the limit, so the stream is refused.
    EXPECT_EQ(rx->Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, false), 0);
}

TEST(AEADCryptor, UdpDatagramLimits) {
    auto tx = MakeAead("chacha20-ietf-poly1305"), rx = MakeAead("chacha20-ietf-poly1305");
    ByteBuffer wire, back;
    int need_more = 0;
    ASSERT_EQ(tx->Encrypt(nullptr, 0, wire, true), 1);
    // An empty datagram is 32 salt bytes plus a 16-byte tag; it encrypts, but the receiver refuses
    // it.
    EXPECT_EQ(wire.size(), 48u);
    EXPECT_EQ(rx->Decrypt(wire.data(), 48, back, need_more, true), 0);
    const uint8_t one = 0x5A;
    ASSERT_EQ(tx->Encrypt(&one, 1, wire, true), 1);
    ASSERT_EQ(rx->Decrypt(wire.data(), 49, back, need_more, true), 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], 0x5A);
    // Byte 40 lies after the 32-byte salt, in the sealed part, so the tag check fails.
    wire[40] ^= 0x80;
    EXPECT_EQ(rx->Decrypt(wire.data(), 49, back, need_more, true), 0);
}
