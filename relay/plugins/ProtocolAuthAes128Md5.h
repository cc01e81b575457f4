#pragma once
// CProtocol_auth_aes128_md5: protocols "auth_aes128_md5" and
// "auth_aes128_sha1" (digest and HMAC chosen by the name). The first packet
// authenticates the user (uid, an AES block with time, client id,
// connection id and lengths, HMAC tags); data packets carry a MAC'd length,
// random padding whose length comes from the process-wide xorshift128+ and
// a MAC keyed by the user key and the packet counter. UDP datagrams carry
// the uid and a MAC. One object per connection or UDP flow, one thread.

#include <string>

#include "relay/plugins/ProtocolAuth.h"

class CProtocol_auth_aes128_md5 : public CProtocolAuth {
 public:
  // method is "auth_aes128_md5" or "auth_aes128_sha1".
  CProtocol_auth_aes128_md5(const std::string& method, const std::string& param);

  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;
  int ClientPreEncrypt(ByteBuffer& buffer) override;
  int ClientPostDecrypt(ByteBuffer& buffer) override;
  int ClientUdpPreEncrypt(ByteBuffer& buffer) override;
  int ClientUdpPostDecrypt(ByteBuffer& buffer) override;

  uint8_t user_key[32] = {};
  int32_t user_key_len = 0;
  uint8_t uid[4] = {};
  uint32_t recv_id = 1;
  uint32_t pack_id = 1;

 private:
  // Fixes uid and user_key on first use (a random uid when the parameter
  // names no user).
  void EnsureUserKey();
  // MAC over data keyed with part1 followed by part2; out holds digest_len_.
  void Mac(uint8_t* out, const uint8_t* data, size_t len, const uint8_t* key1, size_t key1_len,
           const uint8_t* key2 = nullptr, size_t key2_len = 0) const;
  size_t WriteFirstPacket(const uint8_t* data, size_t len);
  void WriteDataPacket(const uint8_t* data, size_t m, size_t whole_len);

  bool sha1_;
  size_t digest_len_;
};
