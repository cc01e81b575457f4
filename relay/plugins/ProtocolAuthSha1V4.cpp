/*
 * Frames client traffic for auth_sha1_v4. FrameOutput sends the first piece through
 * WriteFirstPacket and the rest in pieces of up to 2000 bytes through WriteDataPacket.
 * ClientPostDecrypt checks each server packet's CRC-guarded length and its Adler-32 before it
 * takes the payload. Lengths and padding sizes are big-endian, while the CRC and Adler fields are
 * little-endian.
 */
#include "relay/plugins/ProtocolAuthSha1V4.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ByteOrder.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/Checksums.h"
#include "relay/plugins/PluginTestHooks.h"

namespace {

constexpr size_t kDataUnit = 2000;
constexpr size_t kMaxPacket = 8192;

// Padding block of e bytes: its length header, then e - header bytes left
// for the caller. Returns the header size.
size_t WritePaddingHeader(uint8_t* p, size_t e) {
  // e = 200 gives FF 00 C8 and leaves 197 bytes for the caller.
  if (e < 128) {
    p[0] = static_cast<uint8_t>(e);
    return 1;
  }
  p[0] = 0xFF;
  bo_write_be16(p + 1, static_cast<uint16_t>(e));
  return 3;
}

}  // namespace

CProtocol_auth_sha1_v4::CProtocol_auth_sha1_v4(const std::string& param) : CProtocolAuth("auth_sha1_v4", param) {
  own_overhead = 9;
}

size_t CProtocol_auth_sha1_v4::WriteFirstPacket(const uint8_t* data, size_t len) {
  const uint32_t connection_id = NextConnectionId();
  // The header length comes from the payload itself, whatever head_len says.
  const size_t n = std::min<size_t>(static_cast<size_t>(GetHeadSize(data, static_cast<int>(len))), len);
  // r is below 1024 for a header of at most 400 bytes and below 128 otherwise. e = r + 1 keeps
  // room for the padding header.
  const uint32_t r = n <= 400 ? DrawRandomInt(1024) % 1024 : DrawRandomInt(128) % 128;
  const size_t e = r + 1;
  // 2 length bytes, 4 CRC bytes, e padding bytes, 12 bytes of time and ids, n header bytes and a
  // 10-byte tag.
  const size_t total = n + e + 28;
  uint8_t* p = out_.grow(total);

  bo_write_be16(p, static_cast<uint16_t>(total));
  // key_len must be at most 32 to fit here.
  uint8_t crc_input[2 + 12 + 32];
  std::memcpy(crc_input, p, 2);
  std::memcpy(crc_input + 2, "auth_sha1_v4", 12);
  std::memcpy(crc_input + 14, server_info.key, static_cast<size_t>(server_info.key_len));
  Crc32ToBytes(crc_input, 14 + static_cast<size_t>(server_info.key_len), p + 2);

  uint8_t* pad = p + 6;
  const size_t header = WritePaddingHeader(pad, e);
  RandomBytes(pad + header, static_cast<int>(e - header));

  uint8_t* q = pad + e;
  bo_write_le32(q, PluginNow());
  bo_write_le32(q + 4, ClientId());
  bo_write_le32(q + 8, connection_id);
  std::memcpy(q + 12, data, n);

  uint8_t mac[20];
  // HMAC-SHA1 over all bytes but the tag, cut to 10 bytes.
  HmacSha1KeyPair(mac, p, total - 10, server_info.iv, static_cast<size_t>(server_info.iv_len), server_info.key,
                  static_cast<size_t>(server_info.key_len));
  std::memcpy(p + total - 10, mac, 10);
  return n;
}

void CProtocol_auth_sha1_v4::WriteDataPacket(const uint8_t* data, size_t m) {
  uint32_t r = 0;
  // Pieces over 1300 bytes get only the 1-byte padding header. Otherwise r is 0..255 above 400
  // bytes and 0..511 at or below.
  if (m <= 1300) r = m > 400 ? DrawRandomInt(256) % 256 : DrawRandomInt(512) % 512;
  const size_t e = r + 1;
  // 2 length bytes, 2 CRC bytes, e padding bytes, m payload bytes and a 4-byte Adler-32.
  const size_t total = m + e + 8;
  uint8_t* p = out_.grow(total);
  bo_write_be16(p, static_cast<uint16_t>(total));
  bo_write_le16(p + 2, static_cast<uint16_t>(Crc32(p, 2) & 0xFFFF));
  const size_t header = WritePaddingHeader(p + 4, e);
  std::memset(p + 4 + header, 0, e - header);
  std::memcpy(p + 4 + e, data, m);
  bo_write_le32(p + total - 4, Adler32(p, total - 4));
}

int CProtocol_auth_sha1_v4::ClientPreEncrypt(ByteBuffer& buffer) {
  return FrameOutput(
      buffer, kDataUnit, [this](const uint8_t* data, size_t len) { return WriteFirstPacket(data, len); },
      [this](const uint8_t* data, size_t m) { WriteDataPacket(data, m); });
}

int CProtocol_auth_sha1_v4::ClientPostDecrypt(ByteBuffer& buffer) {
  return DeframeInput(buffer, [this](const uint8_t* p, size_t available) -> long {
    // The length's CRC is checked before the length is used.
    if (bo_read_le16(p + 2) != (Crc32(p, 2) & 0xFFFF)) return -1;
    const size_t length = bo_read_be16(p);
    if (length < 7 || length >= kMaxPacket) return -1;
    if (available < length) return 0;
    if (bo_read_le32(p + length - 4) != Adler32(p, length - 4)) return -1;
    // Unlike aes128, the 0xFF form stores the padding size big-endian.
    const size_t padding = p[4] == 0xFF ? bo_read_be16(p + 5) : p[4];
    if (!AppendPaddedPayload(p, length, padding)) return -1;
    return static_cast<long>(length);
  });
}
