#pragma once
// The libsodium AEAD methods: CAEADChaCha20IetfPoly1305
// ("chacha20-ietf-poly1305", 12-byte nonce) and CAEADXChaCha20IetfPoly1305
// ("xchacha20-ietf-poly1305", 24-byte nonce); 32-byte key and salt, 16-byte tag.

#include "relay/ciphers/AEADCryptor.h"

class CAEADChaCha20IetfPoly1305 : public AEADCryptor {
 public:
  explicit CAEADChaCha20IetfPoly1305(const std::string& password);
  int Seal(const uint8_t* plain, int length, uint8_t* out) override;
  int Open(const uint8_t* sealed, int length, uint8_t* out) override;
};

class CAEADXChaCha20IetfPoly1305 : public AEADCryptor {
 public:
  explicit CAEADXChaCha20IetfPoly1305(const std::string& password);
  int Seal(const uint8_t* plain, int length, uint8_t* out) override;
  int Open(const uint8_t* sealed, int length, uint8_t* out) override;
};
