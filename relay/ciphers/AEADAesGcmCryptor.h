#pragma once
// CAEADAesGcmCryptor: aes-128-gcm, aes-192-gcm, aes-256-gcm (key and salt
// 16/24/32 bytes, 12-byte nonce, 16-byte tag). The GCM objects are keyed once
// per subkey and resynchronised with the nonce for every seal.

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include "relay/ciphers/AEADCryptor.h"

class CAEADAesGcmCryptor : public AEADCryptor {
 public:
  CAEADAesGcmCryptor(const std::string& password, int key_length);

  int Seal(const uint8_t* plain, int length, uint8_t* out) override;
  int Open(const uint8_t* sealed, int length, uint8_t* out) override;

 protected:
  void SubkeyChanged(bool send) override;

 private:
  CryptoPP::GCM<CryptoPP::AES>::Encryption enc_;
  CryptoPP::GCM<CryptoPP::AES>::Decryption dec_;
  bool enc_keyed_ = false;
  bool dec_keyed_ = false;
};
