/*
 * Implements the "none" method, where both directions copy the bytes unchanged and no IV is sent
 * or expected.
 */
#pragma once
// CNoneCryptor: method "none"; copies the data both ways, no IV.

#include "relay/ciphers/Cryptor.h"

class CNoneCryptor : public CCryptor {
 public:
  // An IV length of 0 means the base constructor draws no IV bytes, but it still derives the key
  // from the password.
  explicit CNoneCryptor(const std::string& password) : CCryptor("none", password, 16, 0) {}

  int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool) override {
    if (length < 0) return 0;
    out.assign(input, static_cast<size_t>(length));
    return 1;
  }
  // Nothing is ever held back between calls, so need_more is always 0.
  int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool) override {
    need_more = 0;
    if (length < 0) return 0;
    out.assign(input, static_cast<size_t>(length));
    return 1;
  }
};
