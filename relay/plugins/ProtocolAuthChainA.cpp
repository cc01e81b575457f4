/*
 * Frames client traffic for auth_chain_a. SetIvAndKey clears all per-connection state through
 * ResetConnection. The first send writes a 36-byte auth block that also keys both RC4 streams, and
 * WriteDataPacket then frames every piece. The full MAC of each packet becomes last_client_hash,
 * which masks the next length and seeds the next padding. ClientPostDecrypt mirrors this with
 * last_server_hash and random_server, so packets must be handled strictly in order. UDP datagrams
 * each use their own RC4 key, derived from a random 3-byte salt.
 */
#include "relay/plugins/ProtocolAuthChainA.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "foundation/Base64.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/PluginTestHooks.h"

namespace {
constexpr size_t kFirstUnit = 1200;
// The padding before the payload is (Next % this) % r bytes, so for r = 100 it is 0..99 and the
// rest of r follows the payload.
constexpr uint64_t kPositionModulus = 8589934609ULL;  // 0x200000011
// Exclusive bound on a server packet's payload plus padding.
constexpr size_t kMaxPacket = 4096;
// A server tcp_mss outside this range is ignored: below it the unit would
// shrink towards zero, above it packets would outgrow the output bound.
constexpr uint16_t kMinServerMss = 536;
constexpr uint16_t kMaxServerMss = 1500;
}  // namespace

CProtocolAuthChainA::CProtocolAuthChainA(const std::string& param, const std::string& method)
    : CProtocolAuth(method, param) {
  own_overhead = 4;
}

void CProtocolAuthChainA::ResetConnection() {
  std::memset(last_client_hash, 0, 16);
  std::memset(last_server_hash, 0, 16);
  user_key.clear();
  std::memset(uid, 0, 4);
  pack_id = 1;
  recv_id = 1;
  random_client[0] = random_client[1] = 0;
  random_server[0] = random_server[1] = 0;
  // Server packets are rejected until WriteFirstBlock has keyed the streams again.
  rc4_keyed_ = false;
  own_overhead = 4;
}

void CProtocolAuthChainA::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CProtocolAuth::SetIvAndKey(iv, iv_len, key, key_len);
  ResetConnection();
}

void CProtocolAuthChainA::InitFromHash(uint64_t state[2], const uint8_t hash[16]) {
  state[0] = bo_read_le64(hash);
  state[1] = bo_read_le64(hash + 8);
}

void CProtocolAuthChainA::InitFromHashAndLength(uint64_t state[2], const uint8_t hash[16], int length) {
  uint8_t seed[16];
  std::memcpy(seed, hash, 16);
  // Length 500 puts bytes F4 01 in front of hash bytes 2-15.
  bo_write_le16(seed, static_cast<uint16_t>(length));
  InitFromHash(state, seed);
  for (int i = 0; i < 4; ++i) Next(state);
}

uint64_t CProtocolAuthChainA::Next(uint64_t state[2]) { return XorShiftStep(state[0], state[1]); }

int CProtocolAuthChainA::RuleATail(int length, uint64_t state[2]) {
  const uint64_t v = Next(state);
  // Ranges by length: over 1300 gives 0..30, over 900 gives 0..126, over 400 gives 0..520, and
  // otherwise 0..1020.
  if (length > 1300) return static_cast<int>(v % 31);
  if (length > 900) return static_cast<int>(v % 127);
  if (length > 400) return static_cast<int>(v % 521);
  return static_cast<int>(v % 1021);
}

int CProtocolAuthChainA::RandomDataLength(int length, uint64_t state[2], const uint8_t hash[16]) {
  // Beyond 1440 there is no padding, and state keeps its previous value because it is not
  // re-seeded.
  if (length > 1440) return 0;
  InitFromHashAndLength(state, hash, length);
  return RuleATail(length, state);
}

void CProtocolAuthChainA::EnsureUserKey() {
  // An empty key means it has not been fixed yet.
  if (!user_key.empty()) return;
  uint32_t number = 0;
  std::string text;
  if (ParseUserParam(parameter, number, text)) {
    bo_write_le32(uid, number);
    // The key text is used whole (up to its 127-character cut), unhashed.
    user_key = std::move(text);
  } else {
    RandomBytes(uid, 4);
    user_key.assign(reinterpret_cast<const char*>(server_info.key), static_cast<size_t>(server_info.key_len));
  }
}

void CProtocolAuthChainA::CounterMac(uint8_t out[16], const uint8_t* data, size_t len, uint32_t counter) const {
  // The user key text may be up to 127 bytes; 4 more for the counter.
  uint8_t key[128 + 4];
  // The key is clipped to 128 bytes so the counter always fits behind it.
  const size_t n = std::min<size_t>(user_key.size(), 128);
  std::memcpy(key, user_key.data(), n);
  bo_write_le32(key + n, counter);
  HmacMd5(key, n + 4, data, len, out);
}

void CProtocolAuthChainA::Rc4KeyFor(const uint8_t hash[16], uint8_t out[16]) const {
  const std::string password = Base64Encode(user_key.data(), user_key.size()) + Base64Encode(hash, 16);
  Md5Hash(password.data(), password.size(), out);
}

void CProtocolAuthChainA::WriteFirstBlock() {
  // The connection id comes before the user key: both may draw random bytes,
  // and the server side of a test replays the draws in this order.
  const uint32_t connection_id = NextConnectionId();
  EnsureUserKey();
  uint8_t* p = out_.grow(36);
  RandomBytes(p, 4);
  // iv_len + key_len must fit in these 64 bytes.
  uint8_t ivkey[64];
  const size_t iv_len = static_cast<size_t>(server_info.iv_len);
  const size_t key_len = static_cast<size_t>(server_info.key_len);
  std::memcpy(ivkey, server_info.iv, iv_len);
  std::memcpy(ivkey + iv_len, server_info.key, key_len);
  // Layout: 4 random bytes, 8 bytes of this MAC, the uid XOR MAC bytes 8-11, the AES block, then 4
  // bytes of a MAC over bytes 12-31.
  HmacMd5(ivkey, iv_len + key_len, p, 4, last_client_hash);
  std::memcpy(p + 4, last_client_hash, 8);
  for (int i = 0; i < 4; ++i) p[12 + i] = uid[i] ^ last_client_hash[8 + i];

  uint8_t block[16];
  bo_write_le32(block, PluginNow());
  bo_write_le32(block + 4, ClientId());
  bo_write_le32(block + 8, connection_id);
  bo_write_le16(block + 12, server_info.overhead);
  bo_write_le16(block + 14, 0);
  const std::string aes_text = Base64Encode(user_key.data(), user_key.size()) + method_name;
  uint8_t aes_key[16];
  Md5Hash(aes_text.data(), aes_text.size(), aes_key);
  AesEncryptBlock(aes_key, block, p + 16);

  // This MAC seeds the mask and the padding of the server's first packet.
  HmacMd5(user_key.data(), user_key.size(), p + 12, 20, last_server_hash);
  std::memcpy(p + 32, last_server_hash, 4);

  uint8_t rc4_key[16];
  // Both streams are keyed from the client hash of the first block, before any data packet changes
  // it.
  Rc4KeyFor(last_client_hash, rc4_key);
  rc4_send_.SetKey(rc4_key, 16);
  rc4_recv_.SetKey(rc4_key, 16);
  rc4_keyed_ = true;
}

void CProtocolAuthChainA::WriteDataPacket(const uint8_t* data, size_t m) {
  // Padding for m = 100 with r = 37 and p_len = 10: bytes 0-1 length, 2-11 random, 12-111 payload,
  // 112-138 random, 139-140 MAC, 141 in all.
  const size_t r = static_cast<size_t>(RandomDataLength(static_cast<int>(m), random_client, last_client_hash));
  const size_t p_len = r == 0 ? 0 : static_cast<size_t>((Next(random_client) % kPositionModulus) % r);
  const size_t total = m + r + 4;
  uint8_t* p = out_.grow(total);
  // The length is masked with bytes 14-15 of the previous MAC.
  bo_write_le16(p, static_cast<uint16_t>(m ^ bo_read_le16(last_client_hash + 14)));
  // One draw of r bytes split around the payload.
  RandomBytes(p + 2, static_cast<int>(p_len));
  rc4_send_.ProcessData(p + 2 + p_len, data, m);
  RandomBytes(p + 2 + p_len + m, static_cast<int>(r - p_len));
  // The full 16-byte MAC replaces last_client_hash and masks and seeds the next packet.
  CounterMac(last_client_hash, p, total - 2, pack_id);
  std::memcpy(p + total - 2, last_client_hash, 2);
  ++pack_id;
}

int CProtocolAuthChainA::ClientPreEncrypt(ByteBuffer& buffer) {
  // The first block changes neither the node's mss nor the overhead.
  const int unit = static_cast<int>(server_info.tcp_mss) - static_cast<int>(server_info.overhead);
  // tcp_mss may have been updated by the server's first packet, so later sends use the new step;
  // tcp_mss 1460 with overhead 40 gives 1420-byte pieces.
  const size_t step = unit > 0 ? static_cast<size_t>(unit) : 1;
  return FrameOutput(
      buffer, step,
      [this](const uint8_t* data, size_t len) {
        // The first packet carries at most 1200 payload bytes behind the 36-byte block.
        const size_t n = std::min(len, kFirstUnit);
        WriteFirstBlock();
        WriteDataPacket(data, n);
        return n;
      },
      [this](const uint8_t* data, size_t m) { WriteDataPacket(data, m); });
}

int CProtocolAuthChainA::ClientPostDecrypt(ByteBuffer& buffer) {
  return DeframeInput(buffer, [this](const uint8_t* p, size_t available) -> long {
    // No packet can come back before the first packet keyed the streams.
    if (!rc4_keyed_) return -1;
    const size_t d = bo_read_le16(p) ^ bo_read_le16(last_server_hash + 14);
    // A copy of the state is used, so an incomplete packet (0) derives the same padding again when
    // more bytes arrive. The state is committed only after the MAC matches.
    uint64_t state[2] = {random_server[0], random_server[1]};
    const size_t r = static_cast<size_t>(RandomDataLength(static_cast<int>(d), state, last_server_hash));
    if (d + r >= kMaxPacket) return -1;
    if (available < d + r + 4) return 0;
    uint8_t h[16];
    CounterMac(h, p, d + r + 2, recv_id);
    if (std::memcmp(h, p + d + r + 2, 2) != 0) return -1;
    size_t start = 2;
    // Position draws happen only when both payload and padding are non-empty, matching the
    // sender's draws.
    if (d > 0 && r > 0) start = 2 + static_cast<size_t>((Next(state) % kPositionModulus) % r);
    random_server[0] = state[0];
    random_server[1] = state[1];
    const size_t out_start = out_.size();
    uint8_t* o = out_.grow(d);
    rc4_recv_.ProcessData(o, p + start, d);
    // The first server plaintext starts with the server's 2-byte tcp_mss, which is stripped from
    // the output.
    if (recv_id == 1) {
      if (d < 2) return -1;  // no room for the server's tcp_mss
      const uint16_t mss = bo_read_le16(o);
      if (mss >= kMinServerMss && mss <= kMaxServerMss) server_info.tcp_mss = mss;
      std::memmove(o, o + 2, d - 2);
      out_.resize(out_start + d - 2);
    }
    // The full MAC becomes the mask and seed for the next server packet.
    std::memcpy(last_server_hash, h, 16);
    ++recv_id;
    return static_cast<long>(d + r + 4);
  });
}

int CProtocolAuthChainA::ClientUdpPreEncrypt(ByteBuffer& buffer) {
  EnsureUserKey();
  const size_t len = buffer.size();
  uint8_t a[3];
  RandomBytes(a, 3);
  uint8_t m[16];
  HmacMd5(server_info.key, static_cast<size_t>(server_info.key_len), a, 3, m);
  InitFromHash(random_client, m);
  // r is 0..126, derived from the salt's MAC, so the receiver can derive the same value.
  const size_t r = static_cast<size_t>(Next(random_client) % 127);
  uint8_t rc4_key[16];
  Rc4KeyFor(m, rc4_key);
  CryptoPP::Weak1::ARC4 rc4(rc4_key, 16);
  // Layout: RC4'd payload, r random bytes, 3 salt bytes, uid XOR MAC bytes 0-3, and 1 check byte.
  buffer.grow(r + 8);
  uint8_t* p = buffer.data();
  rc4.ProcessData(p, p, len);
  RandomBytes(p + len, static_cast<int>(r));
  std::memcpy(p + len + r, a, 3);
  for (int i = 0; i < 4; ++i) p[len + r + 3 + i] = uid[i] ^ m[i];
  uint8_t check[16];
  HmacMd5(user_key.data(), user_key.size(), p, len + r + 7, check);
  // Only the first byte of the HMAC is sent as the check.
  p[len + r + 7] = check[0];
  return 1;
}

int CProtocolAuthChainA::ClientUdpPostDecrypt(ByteBuffer& buffer) {
  EnsureUserKey();
  const size_t len = buffer.size();
  uint8_t* p = buffer.data();
  bool ok = len > 8;
  uint8_t m[16];
  if (ok) {
    HmacMd5(user_key.data(), user_key.size(), p, len - 1, m);
    ok = m[0] == p[len - 1];
  }
  size_t r = 0;
  if (ok) {
    // The 7 bytes before the check byte (salt and masked uid) give the MAC that re-derives r and
    // the RC4 key.
    HmacMd5(server_info.key, static_cast<size_t>(server_info.key_len), p + len - 8, 7, m);
    InitFromHash(random_server, m);
    r = static_cast<size_t>(Next(random_server) % 127);
    ok = len >= r + 8;  // shorter than its own padding: not ours
  }
  if (!ok) {
    buffer.clear();
    return 0;
  }
  uint8_t rc4_key[16];
  Rc4KeyFor(m, rc4_key);
  CryptoPP::Weak1::ARC4 rc4(rc4_key, 16);
  rc4.ProcessData(p, p, len - r - 8);
  // With len = 100 and r = 20, the payload is the first 72 bytes.
  buffer.resize(len - r - 8);
  return 1;
}
