/*
 * Implements the shared CCryptor parts: the password-derived key with its process-wide cache, the
 * random send IV, placing that IV in front of a stream's first output, and collecting the peer's
 * IV across calls. The base Encrypt and Decrypt only produce empty output; subclasses override
 * them and call PrepareSend and TakeRecvIv around their own cipher.
 */
#include "relay/ciphers/Cryptor.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "foundation/NamedLock.h"
#include "relay/ciphers/CryptoHelpers.h"

namespace {

// Each TCP connection builds a new cipher; the cache spares the MD5 chain for
// every connection after the first. Entries live until the process ends.
CNamedLock g_key_cache_lock(L"Unspecific", true);
std::map<std::string, std::string>& KeyCache() {
  static auto* cache = new std::map<std::string, std::string>();
  return *cache;
}

}  // namespace

CCryptor::CCryptor(std::string method, std::string pass, int key_length, int iv_length)
    : method_name(std::move(method)), password(std::move(pass)), key_len(key_length), iv_len(iv_length) {
  // The send IV is drawn at construction, so a new object can send at once; ResetIV draws a fresh
  // one for each later stream.
  FillRandom(send_iv, iv_len);
  DeriveKey(method_name, password, key);
}

int CCryptor::Encrypt(const uint8_t*, int, ByteBuffer& out, bool) {
  out.clear();
  return 1;
}

int CCryptor::Decrypt(const uint8_t*, int, ByteBuffer& out, int& need_more, bool) {
  need_more = 0;
  out.clear();
  return 1;
}

void CCryptor::ResetIV() {
  ResetReceive();
  iv_sent = false;
  FillRandom(send_iv, iv_len);
}

void CCryptor::ResetReceive() {
  iv_received = false;
  recv_iv_have_ = 0;
}

void CCryptor::FillRandom(uint8_t* buffer, int count) { RandomBytes(buffer, count); }

void CCryptor::PasswordMd5(uint8_t out[16]) const { Md5Hash(password.data(), password.size(), out); }

void CCryptor::DeriveKey(const std::string& method_name, const std::string& password, uint8_t out[32]) {
  const std::string cache_key = method_name + ":" + password;
  {
    CNamedLockGuard hold(g_key_cache_lock);
    auto it = KeyCache().find(cache_key);
    if (it != KeyCache().end()) {
      std::memcpy(out, it->second.data(), 32);
      return;
    }
  }
  // The key is MD5(password) followed by MD5(MD5(password) + password), always 32 bytes whatever
  // key_len is. The lock is dropped while hashing, so two threads that miss together both compute;
  // the results are equal, and emplace keeps the first entry.
  Md5Hash(password.data(), password.size(), out);
  std::string chained(reinterpret_cast<const char*>(out), 16);
  chained += password;
  Md5Hash(chained.data(), chained.size(), out + 16);

  std::string value(reinterpret_cast<const char*>(out), 32);
  value.push_back('\0');
  CNamedLockGuard hold(g_key_cache_lock);
  KeyCache().emplace(cache_key, std::move(value));
}

uint8_t* CCryptor::PrepareSend(int length, ByteBuffer& out, size_t aligned_index) {
  // Only the first call of a stream carries the IV. For example, with iv_len 16 and aligned_index
  // 0, the call places 16 + length bytes and byte 16, the first cipher byte, lands on a 16-byte
  // boundary.
  const size_t prefix = iv_sent ? 0 : static_cast<size_t>(iv_len);
  uint8_t* p = out.PlaceAligned(prefix + static_cast<size_t>(length), prefix + aligned_index);
  if (prefix) std::memcpy(p, send_iv, prefix);
  iv_sent = true;
  return p + prefix;
}

bool CCryptor::TakeRecvIv(const uint8_t*& input, int& length) {
  if (iv_received) return true;
  // For example, with iv_len 16, a first call of 10 bytes stores 10 and returns false. A next call
  // of 20 bytes takes 6 and leaves input advanced by 6 with length 14 for the cipher.
  const int take = std::min(iv_len - recv_iv_have_, length);
  if (take > 0) {
    std::memcpy(recv_iv + recv_iv_have_, input, static_cast<size_t>(take));
    recv_iv_have_ += take;
    input += take;
    length -= take;
  }
  if (recv_iv_have_ < iv_len) return false;
  iv_received = true;
  return true;
}
