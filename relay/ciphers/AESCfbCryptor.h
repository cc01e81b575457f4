#pragma once
// CAESCfbCryptor: AES in CFB mode with 128-bit feedback; key_bits 128, 192 or 256, 16-byte IV.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "relay/ciphers/CryptoppStreamCryptor.h"

class CAESCfbCryptor : public CryptoppStreamCryptor<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption,
                                                    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption> {
 public:
  CAESCfbCryptor(const std::string& password, int key_bits)
      : CryptoppStreamCryptor("aes-" + std::to_string(key_bits) + "-cfb", password, key_bits / 8, 16) {}
};
