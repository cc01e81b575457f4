#pragma once
// CProtocolAuthChainA: protocol "auth_chain_a". The first packet
// authenticates like the aes128 protocols; every payload is then RC4'd
// under a per-connection key, each packet's length is hidden by the
// previous packet's MAC, and random padding of a length and position both
// sides derive from that MAC (xorshift128+) surrounds the payload. The
// server's first packet announces its tcp_mss, which sets the unit of later
// sends. UDP datagrams are framed too. One object per connection or UDP
// flow, one thread.

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/arc4.h>

#include <string>

#include "relay/plugins/ProtocolAuth.h"

class CProtocolAuthChainA : public CProtocolAuth {
 public:
  explicit CProtocolAuthChainA(const std::string& param, const std::string& method = "auth_chain_a");

  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;
  int ClientPreEncrypt(ByteBuffer& buffer) override;
  int ClientPostDecrypt(ByteBuffer& buffer) override;
  int ClientUdpPreEncrypt(ByteBuffer& buffer) override;
  int ClientUdpPostDecrypt(ByteBuffer& buffer) override;
  // Padding length of a packet of `length` bytes; state is the direction's
  // xorshift128+ state {s0, s1}, re-seeded here from hash and length.
  virtual int RandomDataLength(int length, uint64_t state[2], const uint8_t hash[16]);

  uint8_t last_client_hash[16] = {};
  uint8_t last_server_hash[16] = {};
  std::string user_key;  // the parameter's key text, or the cipher key
  uint8_t uid[4] = {};
  uint32_t pack_id = 1;
  uint32_t recv_id = 1;
  uint64_t random_client[2] = {};
  uint64_t random_server[2] = {};

 protected:
  // Sets state from the hash with bytes 0-1 replaced by length, then
  // discards 4 outputs.
  static void InitFromHashAndLength(uint64_t state[2], const uint8_t hash[16], int length);
  static void InitFromHash(uint64_t state[2], const uint8_t hash[16]);
  static uint64_t Next(uint64_t state[2]);
  // The tail of rule A, chosen by the length.
  static int RuleATail(int length, uint64_t state[2]);

 private:
  void ResetConnection();
  void EnsureUserKey();
  // HMAC-MD5 keyed with user_key followed by the counter (4 LE bytes).
  void CounterMac(uint8_t out[16], const uint8_t* data, size_t len, uint32_t counter) const;
  void WriteFirstBlock();
  void WriteDataPacket(const uint8_t* data, size_t m);
  // RC4 key from Base64(user_key) followed by Base64(hash).
  void Rc4KeyFor(const uint8_t hash[16], uint8_t out[16]) const;

  CryptoPP::Weak1::ARC4 rc4_send_;
  CryptoPP::Weak1::ARC4 rc4_recv_;
  bool rc4_keyed_ = false;
};
