#pragma once
// CCamelliaCfbCryptor: Camellia in CFB mode with 128-bit feedback; key_bits 128, 192 or 256, 16-byte IV.

#include <cryptopp/camellia.h>
#include <cryptopp/modes.h>

#include "relay/ciphers/CryptoppStreamCryptor.h"

class CCamelliaCfbCryptor : public CryptoppStreamCryptor<CryptoPP::CFB_Mode<CryptoPP::Camellia>::Encryption,
                                                         CryptoPP::CFB_Mode<CryptoPP::Camellia>::Decryption> {
 public:
  CCamelliaCfbCryptor(const std::string& password, int key_bits)
      : CryptoppStreamCryptor("camellia-" + std::to_string(key_bits) + "-cfb", password, key_bits / 8, 16) {}
};
