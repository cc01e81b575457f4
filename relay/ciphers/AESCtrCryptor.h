#pragma once
// CAESCtrCryptor: AES in CTR mode, the IV being the first counter block
// (incremented big-endian); key_bits 128, 192 or 256, 16-byte IV.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "relay/ciphers/CryptoppStreamCryptor.h"

class CAESCtrCryptor : public CryptoppStreamCryptor<CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption,
                                                    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption> {
 public:
  CAESCtrCryptor(const std::string& password, int key_bits)
      : CryptoppStreamCryptor("aes-" + std::to_string(key_bits) + "-ctr", password, key_bits / 8, 16) {}
};
