#pragma once
// CSalsa20Criptor: Salsa20/20 with a 32-byte key and an 8-byte IV.

#include <cryptopp/salsa.h>

#include "relay/ciphers/CryptoppStreamCryptor.h"

class CSalsa20Criptor : public CryptoppStreamCryptor<CryptoPP::Salsa20::Encryption, CryptoPP::Salsa20::Encryption> {
 public:
  explicit CSalsa20Criptor(const std::string& password) : CryptoppStreamCryptor("salsa20", password, 32, 8) {}
};
