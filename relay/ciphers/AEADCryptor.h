#pragma once
// AEADCryptor: base of the Shadowsocks AEAD methods.
//
// Each direction starts with a random salt; the direction's subkey is
// HKDF-SHA1(master key, salt, "ss-subkey"). TCP data travels as chunks
// [sealed 2-byte big-endian length][sealed payload of at most 0x3FFF bytes],
// each seal stepping a little-endian nonce; a UDP datagram is
// [salt][sealed payload] with a zero nonce. The send_iv of the base holds
// nonce-size random bytes that never go on the wire (the ShadowsocksR
// plug-ins read them); the salt is separate.
//
// Received TCP bytes that do not finish a chunk wait inside the object; a
// failed tag check or an oversized length fails the call, and the stream
// cannot be recovered afterwards. Contract otherwise: CCryptor.

#include "relay/ciphers/Cryptor.h"

class AEADCryptor : public CCryptor {
 public:
  static constexpr int kMaxChunk = 0x3FFF;

  int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool udp) override;
  int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool udp) override;
  void ResetIV() override;
  void ResetReceive() override;

  virtual int TcpSeal(const uint8_t* input, int length, ByteBuffer& out);
  virtual int UdpSeal(const uint8_t* input, int length, ByteBuffer& out);
  virtual int TcpOpen(const uint8_t* input, int length, ByteBuffer& out, int& need_more);
  virtual int UdpOpen(const uint8_t* input, int length, ByteBuffer& out);
  // Seal writes length + tag_len bytes (ciphertext then tag) to out using
  // send_subkey and send_nonce; Open checks and decrypts length bytes
  // (ciphertext then tag) into out using recv_subkey and recv_nonce. Both
  // return 1 or 0 and leave the nonce alone.
  virtual int Seal(const uint8_t* plain, int length, uint8_t* out) = 0;
  virtual int Open(const uint8_t* sealed, int length, uint8_t* out) = 0;

  uint8_t send_salt[64] = {};
  uint8_t recv_salt[64] = {};
  int salt_len;
  int tag_len;
  int nonce_len;
  uint8_t master_key[64] = {};
  int master_key_len;
  uint8_t send_subkey[64] = {};
  uint8_t recv_subkey[64] = {};
  bool salt_sent = false;
  bool salt_received = false;
  uint8_t send_nonce[32] = {};
  uint8_t recv_nonce[32] = {};

 protected:
  AEADCryptor(std::string method, const std::string& password, int key_length, int salt_length, int nonce_length,
              int tag_length);

  void DeriveMasterKey();
  void DeriveSubkey(bool send);
  // Lets a primitive re-key itself when a direction's subkey changes.
  virtual void SubkeyChanged(bool /*send*/) {}

 private:
  // Opens whole chunks from data; returns bytes consumed or -1 on failure.
  long OpenChunks(const uint8_t* data, size_t length, ByteBuffer& out, int& need_more);
  void StepNonce(uint8_t* nonce) const;

  ByteBuffer pending_;  // received TCP bytes not yet consumed
};
