#pragma once
// CRC4Cryptor: methods "rc4-md5" (16-byte IV), "rc4-md5-6" (6-byte IV) and
// "rc4" (no IV). With use_md5 each direction keys plain RC4 (no keystream
// dropped) with MD5(key[16] followed by that direction's IV); "rc4" keys both
// directions with key[16]. The inherited key field keeps the derived key, since
// the ShadowsocksR plug-ins read it. Contract: CCryptor.

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/arc4.h>

#include "relay/ciphers/Cryptor.h"

class CRC4Cryptor : public CCryptor {
 public:
  CRC4Cryptor(const std::string& password, bool use_md5, int iv_length);

  int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool udp) override;
  int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool udp) override;

  // Derives the stream key of one direction from the derived key and that
  // direction's IV; does nothing without use_md5.
  virtual void MakeStreamKey(bool send);

  bool use_md5;
  uint8_t send_key[32] = {};  // key of the send direction
  uint8_t recv_key[32] = {};  // key of the receive direction

 private:
  CryptoPP::Weak1::ARC4 send_rc4_;
  CryptoPP::Weak1::ARC4 recv_rc4_;
};
