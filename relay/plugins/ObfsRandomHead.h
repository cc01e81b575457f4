#pragma once
// CObfsRandomHead: obfuscation "random_head". The first ClientEncode sends
// 8 to 103 random bytes ending in a CRC and holds the real data back; the
// server's first chunk is discarded unread and asks for a send-back, which
// flushes the held data. Afterwards, and for UDP, everything passes through.

#include "relay/plugins/ObfsHttpSimple.h"

class CObfsRandomHead : public CObfsHttpSimple {
 public:
  explicit CObfsRandomHead(const std::string& param);

  // As CObfsHttpSimple, and the held data is dropped.
  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;
  int ClientEncode(ByteBuffer& buffer, int protocol_length) override;
  int ClientDecode(ByteBuffer& buffer, size_t capacity, bool& send_back) override;

  ByteBuffer send_buffer;  // ciphertext held back until the server answered
};
