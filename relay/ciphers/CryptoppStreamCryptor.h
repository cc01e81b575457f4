#pragma once
// CryptoppStreamCryptor: the stream-cipher shape shared by the Crypto++
// based methods (AES-CFB, AES-CTR, Camellia-CFB, Salsa20): one cipher object
// per direction, keyed with (key, IV) on the first call of that direction and
// run on for the rest of the stream. Contract: CCryptor.
//
// The modes take their fast multi-block path only when the output of each
// whole block is 16-byte aligned, so the output is placed to make the first
// block boundary of the call fall on an aligned address.

#include "relay/ciphers/Cryptor.h"

template <typename SendCipher, typename RecvCipher>
class CryptoppStreamCryptor : public CCryptor {
 public:
  int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool) override {
    if (length < 0) return 0;
    if (!iv_sent) {
      send_.SetKeyWithIV(key, static_cast<size_t>(key_len), send_iv, static_cast<size_t>(iv_len));
      send_count_ = 0;
    }
    uint8_t* dst = PrepareSend(length, out, ToBlockEnd(send_count_));
    if (length) send_.ProcessData(dst, input, static_cast<size_t>(length));
    send_count_ += static_cast<uint64_t>(length);
    return 1;
  }

  int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool) override {
    need_more = 0;
    out.clear();
    if (length < 0) return 0;
    const bool keyed = iv_received;
    if (!TakeRecvIv(input, length)) {
      need_more = 1;
      return 1;
    }
    if (!keyed) {
      recv_.SetKeyWithIV(key, static_cast<size_t>(key_len), recv_iv, static_cast<size_t>(iv_len));
      recv_count_ = 0;
    }
    out.PlaceAligned(static_cast<size_t>(length), ToBlockEnd(recv_count_));
    if (length) recv_.ProcessData(out.data(), input, static_cast<size_t>(length));
    recv_count_ += static_cast<uint64_t>(length);
    return 1;
  }

 protected:
  CryptoppStreamCryptor(std::string method, std::string pass, int key_length, int iv_length)
      : CCryptor(std::move(method), std::move(pass), key_length, iv_length) {}

 private:
  static size_t ToBlockEnd(uint64_t count) { return static_cast<size_t>((16 - count % 16) % 16); }

  SendCipher send_;
  RecvCipher recv_;
  uint64_t send_count_ = 0;  // bytes through send_ since it was keyed
  uint64_t recv_count_ = 0;
};
