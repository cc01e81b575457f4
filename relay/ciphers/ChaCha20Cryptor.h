#pragma once
// CChaCha20Cryptor ("chacha20": 8-byte nonce, 64-bit block counter) and
// CChaCha20IetfCryptor ("chacha20-ietf": 12-byte nonce, 32-bit block
// counter), both with a 32-byte key. Each direction counts the bytes it has
// processed, so a stream split into calls of any sizes gives the same bytes
// as one call. The byte counters are 64-bit: a stream longer than 4 GiB keeps
// its keystream position. Contract: CCryptor.

#include "relay/ciphers/Cryptor.h"

class ChaCha20CryptorBase : public CCryptor {
 public:
  int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool udp) override;
  int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool udp) override;
  void ResetIV() override;
  void ResetReceive() override;

  uint64_t send_counter = 0;
  uint64_t recv_counter = 0;

 protected:
  ChaCha20CryptorBase(std::string method, const std::string& password, int iv_length);

 private:
  void Xor(uint8_t* dst, const uint8_t* src, size_t length, uint64_t& counter, const uint8_t* nonce) const;
};

class CChaCha20Cryptor : public ChaCha20CryptorBase {
 public:
  explicit CChaCha20Cryptor(const std::string& password) : ChaCha20CryptorBase("chacha20", password, 8) {}
};

class CChaCha20IetfCryptor : public ChaCha20CryptorBase {
 public:
  explicit CChaCha20IetfCryptor(const std::string& password) : ChaCha20CryptorBase("chacha20-ietf", password, 12) {}
};
