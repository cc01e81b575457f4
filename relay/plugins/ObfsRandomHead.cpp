/*
 * Builds the random-head disguise on the HTTP class's flags and scratch buffer. ClientEncode first
 * sends a random prefix and keeps the real data in send_buffer. ClientDecode treats the first
 * server chunk as the reply, drops it and asks for a send-back, and the next ClientEncode flushes
 * send_buffer ahead of any new data.
 */
#include "relay/plugins/ObfsRandomHead.h"

#include "engine/base/ByteOrder.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/Checksums.h"

CObfsRandomHead::CObfsRandomHead(const std::string& param) : CObfsHttpSimple("random_head", param) {}

void CObfsRandomHead::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CObfsHttpSimple::SetIvAndKey(iv, iv_len, key, key_len);
  send_buffer.clear();
}

int CObfsRandomHead::ClientEncode(ByteBuffer& buffer, int) {
  if (!has_sent_header) {
    // r is 0..95, so the head is 8..103 bytes: r + 4 random bytes, then 0xFFFFFFFF minus their
    // CRC-32, stored little-endian.
    const size_t r = DrawRandomInt(96) % 96;
    out_.resize(r + 8);
    uint8_t* head = out_.data();
    RandomBytes(head, static_cast<int>(r + 8));
    bo_write_le32(head + r + 4, 0xFFFFFFFFu - Crc32(head, r + 4));
    send_buffer.assign(buffer.data(), buffer.size());
    buffer.swap(out_);
    has_sent_header = 1;
    return 1;
  }
  if (!has_recv_header) {
    // Until the server has answered, each chunk is appended to send_buffer and nothing goes out.
    send_buffer.append(buffer.data(), buffer.size());
    buffer.clear();
    return 1;
  }
  // The send-back call arrives with an empty buffer, so held data goes out first and any new data
  // follows it.
  if (send_buffer.size() > 0) {
    send_buffer.append(buffer.data(), buffer.size());
    buffer.swap(send_buffer);
    send_buffer.clear();
  }
  return 1;
}

int CObfsRandomHead::ClientDecode(ByteBuffer& buffer, size_t, bool& send_back) {
  send_back = false;
  if (!has_recv_header) {
    has_recv_header = 1;
    buffer.clear();
    send_back = true;
  }
  return 1;
}
