/*
 * RandomBytes hands a draw to a test source when one is installed. Otherwise small draws come from
 * a per-thread pooled block refilled from getrandom, and large draws go to getrandom directly. The
 * xorshift128+ state is one global pair guarded by a mutex. The hash, HMAC, AES and HKDF functions
 * are stateless wrappers over Crypto++, and libsodium is initialised at most once per process, on
 * the first IsSodiumFailed call.
 */
#include "relay/ciphers/CryptoHelpers.h"

// Crypto++ declares MD5 in its Weak namespace only when this macro is set before the includes.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::atomic<ScopedRandomSourceForTesting::Source> g_source{nullptr};
std::atomic<void*> g_source_context{nullptr};

// getrandom may return fewer bytes than asked, so the loop continues until count is filled. An
// interrupted call is retried; any other error ends the process.
void SystemRandom(uint8_t* out, size_t count) {
  while (count > 0) {
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a working generator every key and IV would be predictable.
      std::abort();
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
}

// Draws up to kPooledDraw bytes are served from a per-thread block of
// kRandomBlock bytes taken with one getrandom. Served bytes are wiped from
// the block. A fork bumps the generation, so the child never reuses bytes
// its parent held.
constexpr size_t kRandomBlock = 1024;
constexpr size_t kPooledDraw = 64;
std::atomic<unsigned> g_fork_generation{0};

// used starts at kRandomBlock so that the first draw on a thread finds the block empty and fills
// it.
struct RandomBlock {
  uint8_t bytes[kRandomBlock];
  size_t used = kRandomBlock;
  unsigned generation = 0;
};

// Runs in the child after a fork; bumping the generation makes every inherited thread_local block
// stale.
void NoteFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void PooledRandom(uint8_t* out, size_t count) {
  // Registered once per process. If registration fails, the pool is never used, since a fork could
  // not be noticed.
  static const bool registered = pthread_atfork(nullptr, nullptr, &NoteFork) == 0;
  thread_local RandomBlock block;
  unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (!registered || count > kPooledDraw) {
    SystemRandom(out, count);
    return;
  }
  // A leftover smaller than the draw is thrown away with the refill. For example, with used 1000
  // and count 32 only 24 bytes remain, so the block is refilled and the draw is served from offset
  // 0.
  if (block.generation != generation || kRandomBlock - block.used < count) {
    SystemRandom(block.bytes, kRandomBlock);
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out, block.bytes + block.used, count);
  // Zeroing the served bytes keeps them from lingering in the block.
  sodium_memzero(block.bytes + block.used, count);
  block.used += count;
}

std::mutex g_xorshift_lock;
uint64_t g_xs0 = 0x0000000010000000ULL;
uint64_t g_xs1 = 0x00000000FFFFFFFFULL;

std::once_flag g_sodium_once;
std::atomic<bool> g_sodium_failed{false};

}  // namespace

void RandomBytes(void* buffer, int count) {
  if (count <= 0 || buffer == nullptr) return;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // The source is read first and the context after. The constructor stores them in the opposite
  // order, so a thread that sees the source also sees its context.
  if (auto source = g_source.load(std::memory_order_acquire)) {
    source(out, static_cast<size_t>(count), g_source_context.load(std::memory_order_acquire));
    return;
  }
  PooledRandom(out, static_cast<size_t>(count));
}

uint32_t DrawRandomInt(uint32_t n) {
  uint8_t b[4];
  RandomBytes(b, 4);
  // The bytes are combined little-endian. b[3] is widened first because shifting an int-promoted
  // byte by 24 could reach the sign bit.
  uint32_t r = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  // n + 1 would wrap to 0 here, so the full range is returned unreduced.
  if (n == UINT32_MAX) return r;
  // For example, n = 5 reduces r modulo 6 to a value in 0..5.
  return r % (n + 1);
}

ScopedRandomSourceForTesting::ScopedRandomSourceForTesting(Source source, void* context) {
  g_source_context.store(context, std::memory_order_release);
  g_source.store(source, std::memory_order_release);
}

ScopedRandomSourceForTesting::~ScopedRandomSourceForTesting() {
  // The source is cleared before the context, the reverse of the constructor's order.
  g_source.store(nullptr, std::memory_order_release);
  g_source_context.store(nullptr, std::memory_order_release);
}

// s0 receives the old s1 and s1 the mixed value; the returned sum wraps modulo 2^64.
uint64_t XorShiftStep(uint64_t& s0, uint64_t& s1) {
  uint64_t x = s0;
  const uint64_t y = s1;
  s0 = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s1 = x;
  return x + y;
}

uint64_t XorShiftNext() {
  std::lock_guard<std::mutex> hold(g_xorshift_lock);
  return XorShiftStep(g_xs0, g_xs1);
}

void GetXorShiftState(uint64_t& s0, uint64_t& s1) {
  std::lock_guard<std::mutex> hold(g_xorshift_lock);
  s0 = g_xs0;
  s1 = g_xs1;
}

void SetXorShiftStateForTesting(uint64_t s0, uint64_t s1) {
  std::lock_guard<std::mutex> hold(g_xorshift_lock);
  g_xs0 = s0;
  g_xs1 = s1;
}

void Md5Hash(const void* data, size_t length, uint8_t out[16]) {
  CryptoPP::Weak::MD5().CalculateDigest(out, static_cast<const uint8_t*>(data), length);
}

void Sha1Hash(const void* data, size_t length, uint8_t out[20]) {
  CryptoPP::SHA1().CalculateDigest(out, static_cast<const uint8_t*>(data), length);
}

void HmacMd5(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[16]) {
  CryptoPP::HMAC<CryptoPP::Weak::MD5> mac(static_cast<const uint8_t*>(key), key_len);
  mac.CalculateDigest(out, static_cast<const uint8_t*>(data), data_len);
}

void HmacSha1(const void* key, size_t key_len, const void* data, size_t data_len, uint8_t out[20]) {
  CryptoPP::HMAC<CryptoPP::SHA1> mac(static_cast<const uint8_t*>(key), key_len);
  mac.CalculateDigest(out, static_cast<const uint8_t*>(data), data_len);
}

int HmacSha1KeyPair(uint8_t out[20], const void* data, size_t data_len, const void* key1, size_t key1_len,
                    const void* key2, size_t key2_len) {
  // Sized from the parts: a fixed scratch would cut long key pairs short.
  uint8_t small[64];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* key = small;
  // An empty pair gives an HMAC with a zero-length key.
  const size_t total = key1_len + key2_len;
  // A pair of up to 64 bytes uses the stack buffer; a longer pair gets a heap buffer, freed when
  // large leaves scope.
  if (total > sizeof(small)) {
    large.reset(new uint8_t[total]);
    key = large.get();
  }
  if (key1_len) std::memcpy(key, key1, key1_len);
  if (key2_len) std::memcpy(key + key1_len, key2, key2_len);
  HmacSha1(key, total, data, data_len, out);
  return 0;
}

int AesEncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  // The key schedule is rebuilt on every call.
  CryptoPP::AES::Encryption aes(key, 16);
  aes.ProcessBlock(in, out);
  return 0;
}

int Md5Digest(uint8_t* out, const void* data, size_t length) {
  Md5Hash(data, length, out);
  return 0;
}

int Sha1Digest(uint8_t* out, const void* data, size_t length) {
  Sha1Hash(data, length, out);
  return 0;
}

int HmacMd5Digest(uint8_t* out, const void* data, size_t data_len, const void* key, size_t key_len) {
  HmacMd5(key, key_len, data, data_len, out);
  return 0;
}

int HmacSha1Digest(uint8_t* out, const void* data, size_t data_len, const void* key, size_t key_len) {
  HmacSha1(key, key_len, data, data_len, out);
  return 0;
}

void HkdfSha1(uint8_t* out, size_t out_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt, size_t salt_len,
              const uint8_t* info, size_t info_len) {
  CryptoPP::HKDF<CryptoPP::SHA1> hkdf;
  hkdf.DeriveKey(out, out_len, ikm, ikm_len, salt, salt_len, info, info_len);
}

int GetHeadSize(const uint8_t* data, int length) {
  if (data == nullptr || length < 2) return 30;
  // The low three bits of the first byte select the address kind. For example, {3, 11, ...} gives
  // 11 + 4 = 15.
  switch (data[0] & 7) {
    case 1:
      return 7;
    case 4:
      return 19;
    case 2:
    case 3:
      return data[1] + 4;
    default:
      return 30;
  }
}

bool IsSodiumFailed() {
  // call_once runs sodium_init exactly once even when threads race, and every caller returns only
  // after it has finished. A negative result marks failure.
  std::call_once(g_sodium_once, [] {
    if (sodium_init() < 0) g_sodium_failed.store(true);
  });
  return g_sodium_failed.load();
}

void SetSodiumFailedForTesting(bool failed) {
  // Runs the real initialisation first, so a later first call cannot overwrite the forced value.
  IsSodiumFailed();
  g_sodium_failed.store(failed);
}
