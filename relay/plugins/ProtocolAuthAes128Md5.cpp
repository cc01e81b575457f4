/*
 * Frames client traffic for auth_aes128_md5 and auth_aes128_sha1. ClientPreEncrypt gives
 * FrameOutput a first-packet writer and a data-packet writer. ClientPostDecrypt gives DeframeInput
 * a parser that checks both MACs of each server packet before it appends the payload.
 * EnsureUserKey fixes uid and user_key before the first packet or datagram uses them, and Mac
 * picks HMAC-SHA1 or HMAC-MD5 through sha1_. pack_id and recv_id count packets in each direction
 * and are part of every data MAC key, so both sides must handle packets in the same order.
 */
#include "relay/plugins/ProtocolAuthAes128Md5.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "foundation/Base64.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/PluginTestHooks.h"

namespace {
// Longer input is split into pieces of this size, so 4500 bytes after the first packet go out as
// 2000, 2000 and 500.
constexpr size_t kDataUnit = 2000;
constexpr size_t kFirstUnit = 1200;
// Exclusive bound on a server packet's declared length.
constexpr size_t kMaxPacket = 8192;
}  // namespace

// Any other method name, compared without regard to case, selects MD5 and a 16-byte digest.
CProtocol_auth_aes128_md5::CProtocol_auth_aes128_md5(const std::string& method, const std::string& param)
    : CProtocolAuth(method, param),
      sha1_(strcasecmp(method.c_str(), "auth_aes128_sha1") == 0),
      digest_len_(sha1_ ? 20 : 16) {
  own_overhead = 0;
}

void CProtocol_auth_aes128_md5::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CProtocolAuth::SetIvAndKey(iv, iv_len, key, key_len);
  // Clearing the key makes the next EnsureUserKey derive it again from the parameter.
  std::memset(user_key, 0, sizeof(user_key));
  user_key_len = 0;
  std::memset(uid, 0, sizeof(uid));
  recv_id = 1;
  pack_id = 1;
}

void CProtocol_auth_aes128_md5::EnsureUserKey() {
  // A non-zero length marks uid and key as fixed, so they are derived once per connection.
  if (user_key_len > 0) return;
  uint32_t number = 0;
  std::string text;
  if (ParseUserParam(parameter, number, text)) {
    bo_write_le32(uid, number);
    if (sha1_) {
      // The key text is hashed, so user_key holds exactly digest_len_ bytes.
      Sha1Hash(text.data(), text.size(), user_key);
    } else {
      Md5Hash(text.data(), text.size(), user_key);
    }
    user_key_len = static_cast<int32_t>(digest_len_);
  } else {
    // With no user, the uid is random and the cipher key itself becomes the user key.
    RandomBytes(uid, 4);
    std::memcpy(user_key, server_info.key, static_cast<size_t>(server_info.key_len));
    user_key_len = server_info.key_len;
  }
}

void CProtocol_auth_aes128_md5::Mac(uint8_t* out, const uint8_t* data, size_t len, const uint8_t* key1, size_t key1_len,
                                    const uint8_t* key2, size_t key2_len) const {
  // The two key parts are concatenated here, so key1_len + key2_len must fit in 68 bytes.
  uint8_t key[64 + 4];
  std::memcpy(key, key1, key1_len);
  if (key2_len) std::memcpy(key + key1_len, key2, key2_len);
  if (sha1_) {
    HmacSha1(key, key1_len + key2_len, data, len, out);
  } else {
    HmacMd5(key, key1_len + key2_len, data, len, out);
  }
}

size_t CProtocol_auth_aes128_md5::WriteFirstPacket(const uint8_t* data, size_t len) {
  // Connection id first, then the user key (both may draw random bytes).
  const uint32_t connection_id = NextConnectionId();
  EnsureUserKey();
  const size_t n = std::min(len, kFirstUnit);
  uint8_t random_byte;
  RandomBytes(&random_byte, 1);
  // r is 0..1023 for a first payload of at most 400 bytes and 0..511 otherwise, so a 300-byte
  // payload with r = 1023 gives a total of 1358.
  const size_t r = XorShiftNext() & (n <= 400 ? 0x3FF : 0x1FF);
  // Fixed part: 1 random byte, a 6-byte tag, a 4-byte uid, a 16-byte AES block, a 4-byte tag and a
  // 4-byte final MAC.
  const size_t total = r + n + 35;

  uint8_t block[16];
  bo_write_le32(block, PluginNow());
  bo_write_le32(block + 4, ClientId());
  bo_write_le32(block + 8, connection_id);
  // total and r travel inside the encrypted block so the server can find the payload behind the
  // padding.
  bo_write_le16(block + 12, static_cast<uint16_t>(total));
  bo_write_le16(block + 14, static_cast<uint16_t>(r));
  const std::string aes_text = Base64Encode(user_key, static_cast<size_t>(user_key_len)) + method_name;
  uint8_t aes_key[16];
  Md5Hash(aes_text.data(), aes_text.size(), aes_key);

  uint8_t* p = out_.grow(total);
  const uint8_t* iv = server_info.iv;
  const size_t iv_len = static_cast<size_t>(server_info.iv_len);
  const uint8_t* key = server_info.key;
  const size_t key_len = static_cast<size_t>(server_info.key_len);
  uint8_t mac[20];
  p[0] = random_byte;
  Mac(mac, p, 1, iv, iv_len, key, key_len);
  std::memcpy(p + 1, mac, 6);
  std::memcpy(p + 7, uid, 4);
  AesEncryptBlock(aes_key, block, p + 11);
  // This tag covers the 20 bytes of uid and encrypted block.
  Mac(mac, p + 7, 20, iv, iv_len, key, key_len);
  std::memcpy(p + 27, mac, 4);
  RandomBytes(p + 31, static_cast<int>(r));
  std::memcpy(p + 31 + r, data, n);
  // The final MAC is keyed by the user key alone, with no counter.
  Mac(mac, p, total - 4, user_key, static_cast<size_t>(user_key_len));
  std::memcpy(p + total - 4, mac, 4);
  return n;
}

void CProtocol_auth_aes128_md5::WriteDataPacket(const uint8_t* data, size_t m, size_t whole_len) {
  size_t r = 0;
  // Padding is only added for pieces of at most 1300 bytes and while the whole send is below
  // buffer_size. Larger pieces get r = 0.
  if (m <= 1300 && whole_len < server_info.buffer_size) {
    const uint64_t mask = m > 1100 ? 0x7F : m > 900 ? 0xFF : m > 400 ? 0x1FF : 0x3FF;
    r = static_cast<size_t>(XorShiftNext() & mask);
  }
  uint8_t counter[4];
  bo_write_le32(counter, pack_id);
  ++pack_id;
  const size_t total = m + r + 9;
  uint8_t* p = out_.grow(total);
  uint8_t mac[20];
  bo_write_le16(p, static_cast<uint16_t>(total));
  Mac(mac, p, 2, user_key, static_cast<size_t>(user_key_len), counter, 4);
  std::memcpy(p + 2, mac, 2);
  // The padding block is r + 1 bytes either way. For m = 500 and r = 200, it is 0xFF, 201 as LE16
  // and 198 random bytes, with the data at offset 205 and a total of 709.
  if (r + 1 < 128) {
    p[4] = static_cast<uint8_t>(r + 1);
    RandomBytes(p + 5, static_cast<int>(r));
  } else {
    p[4] = 0xFF;
    bo_write_le16(p + 5, static_cast<uint16_t>(r + 1));
    RandomBytes(p + 7, static_cast<int>(r - 2));
  }
  std::memcpy(p + 5 + r, data, m);
  Mac(mac, p, total - 4, user_key, static_cast<size_t>(user_key_len), counter, 4);
  std::memcpy(p + total - 4, mac, 4);
}

int CProtocol_auth_aes128_md5::ClientPreEncrypt(ByteBuffer& buffer) {
  const size_t whole_len = buffer.size();
  return FrameOutput(
      buffer, kDataUnit, [this](const uint8_t* data, size_t len) { return WriteFirstPacket(data, len); },
      [this, whole_len](const uint8_t* data, size_t m) { WriteDataPacket(data, m, whole_len); });
}

int CProtocol_auth_aes128_md5::ClientPostDecrypt(ByteBuffer& buffer) {
  return DeframeInput(buffer, [this](const uint8_t* p, size_t available) -> long {
    uint8_t mac[20];
    uint8_t counter[4];
    bo_write_le32(counter, recv_id);
    Mac(mac, p, 2, user_key, static_cast<size_t>(user_key_len), counter, 4);
    // The length is authenticated before it is trusted.
    if (std::memcmp(mac, p + 2, 2) != 0) return -1;
    const size_t length = bo_read_le16(p);
    if (length < 8 || length >= kMaxPacket) return -1;
    if (available < length) return 0;
    Mac(mac, p, length - 4, user_key, static_cast<size_t>(user_key_len), counter, 4);
    if (std::memcmp(mac, p + length - 4, 4) != 0) return -1;
    // recv_id advances only after the full MAC matches, so a rejected packet does not move the
    // counter.
    ++recv_id;
    const size_t padding = p[4] == 0xFF ? bo_read_le16(p + 5) : p[4];
    if (!AppendPaddedPayload(p, length, padding)) return -1;
    return static_cast<long>(length);
  });
}

int CProtocol_auth_aes128_md5::ClientUdpPreEncrypt(ByteBuffer& buffer) {
  EnsureUserKey();
  const size_t len = buffer.size();
  uint8_t* p = buffer.grow(8);
  // Appends the uid and a 4-byte MAC, keyed by the user key, over the datagram and the uid.
  std::memcpy(p, uid, 4);
  uint8_t mac[20];
  Mac(mac, buffer.data(), len + 4, user_key, static_cast<size_t>(user_key_len));
  std::memcpy(p + 4, mac, 4);
  return 1;
}

int CProtocol_auth_aes128_md5::ClientUdpPostDecrypt(ByteBuffer& buffer) {
  const size_t len = buffer.size();
  uint8_t mac[20];
  if (len > 4) Mac(mac, buffer.data(), len - 4, server_info.key, static_cast<size_t>(server_info.key_len));
  // Server datagrams carry a MAC keyed by the cipher key. A 20-byte datagram is checked over its
  // first 16 bytes and shrinks to 16.
  if (len <= 4 || std::memcmp(mac, buffer.data() + len - 4, 4) != 0) {
    buffer.clear();
    return 0;
  }
  buffer.resize(len - 4);
  return 1;
}
