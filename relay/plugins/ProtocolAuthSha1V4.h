#pragma once
// CProtocol_auth_sha1_v4: protocol "auth_sha1_v4". The first packet carries
// the address header behind a CRC-checked length, random padding, time,
// client id and connection id, tagged with HMAC-SHA1 keyed by IV and key;
// later packets carry a CRC-checked length, zero padding and an Adler-32.
// UDP passes through. One object per connection, one thread.

#include "relay/plugins/ProtocolAuth.h"

class CProtocol_auth_sha1_v4 : public CProtocolAuth {
 public:
  explicit CProtocol_auth_sha1_v4(const std::string& param);

  int ClientPreEncrypt(ByteBuffer& buffer) override;
  int ClientPostDecrypt(ByteBuffer& buffer) override;

 private:
  // Writes the first packet for the start of data; returns the payload
  // bytes it carried.
  size_t WriteFirstPacket(const uint8_t* data, size_t len);
  void WriteDataPacket(const uint8_t* data, size_t m);
};
