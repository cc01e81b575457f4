#pragma once
// Crypto helpers shared by the ciphers and the ShadowsocksR plug-ins:
// random bytes and integers, the process-wide xorshift128+ generator,
// MD5/SHA-1 and their HMACs, one-block AES-128, HKDF-SHA1 and the length of
// a SOCKS-style address header.
//
// Every random draw of the cipher and plug-in code goes through RandomBytes
// (DrawRandomInt is built on it), so a test can script the bytes with
// ScopedRandomSourceForTesting. Everything here may be called from any thread.

#include <cstddef>
#include <cstdint>

// Fills count bytes from the system's cryptographic generator. Small draws
// come from a per-thread block of its output, so a datagram's IV and salt
// cost no system call; no byte is handed out twice, and a forked child
// discards what its parent had drawn. count <= 0 writes nothing.
void RandomBytes(void* buffer, int count);

// A uniformly drawn integer in the closed range 0..n, taken from RandomBytes.
uint32_t DrawRandomInt(uint32_t n);

// Replaces the random source for the lifetime of the object (tests only: the
// product never constructs one). Not nestable; the source must be
// thread-safe if other threads draw meanwhile.
class ScopedRandomSourceForTesting {
 public:
  using Source = void (*)(uint8_t* out, size_t count, void* context);
  ScopedRandomSourceForTesting(Source source, void* context);
  ~ScopedRandomSourceForTesting();
  ScopedRandomSourceForTesting(const ScopedRandomSourceForTesting&) = delete;
  ScopedRandomSourceForTesting& operator=(const ScopedRandomSourceForTesting&) = delete;
};

// One xorshift128+ step on the given state; returns the next value.
uint64_t XorShiftStep(uint64_t& s0, uint64_t& s1);
// One step of the process-wide generator (initial state 0x10000000,
// 0xFFFFFFFF); steps from several threads are serialised.
uint64_t XorShiftNext();
// Reads or replaces the process-wide generator's state (tests only: the
// product never sets it).
void GetXorShiftState(uint64_t& s0, uint64_t& s1);
void SetXorShiftStateForTesting(uint64_t s0, uint64_t s1);

void Md5Hash(const void* data, size_t length, uint8_t out[16]);
void Sha1Hash(const void* data, size_t length, uint8_t out[20]);
void HmacMd5(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[16]);
void HmacSha1(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[20]);
// HMAC-SHA1 keyed with part1 followed by part2 (any lengths). Returns 0.
int HmacSha1KeyPair(uint8_t out[20], const void* data, size_t data_len, const void* key1, size_t key1_len,
                    const void* key2, size_t key2_len);
// AES-128 encryption of one 16-byte block. Returns 0.
int AesEncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// Uniform forms for the digest slots of the aes128 protocols; each returns 0.
int Md5Digest(uint8_t* out, const void* data, size_t length);
int Sha1Digest(uint8_t* out, const void* data, size_t length);
int HmacMd5Digest(uint8_t* out, const void* data, size_t data_len, const void* key, size_t key_len);
int HmacSha1Digest(uint8_t* out, const void* data, size_t data_len, const void* key, size_t key_len);

// HKDF (RFC 5869) with SHA-1.
void HkdfSha1(uint8_t* out, size_t out_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len,
              const uint8_t* info, size_t info_len);

// Length of the address header at the start of a payload: 7 (IPv4), 19
// (IPv6), name length + 4 (host name), 30 for anything else or a payload
// shorter than 2 bytes.
int GetHeadSize(const uint8_t* data, int length);

// libsodium start-up, done once per process on first use. The stream
// ChaCha20 methods and the libsodium AEAD methods are refused after a failure.
bool IsSodiumFailed();
// Lets a test pretend the initialisation failed (or undo that).
void SetSodiumFailedForTesting(bool failed);
