#include "relay/ciphers/ChaCha20Cryptor.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

ChaCha20CryptorBase::ChaCha20CryptorBase(std::string method, const std::string& password, int iv_length)
    : CCryptor(std::move(method), password, 32, iv_length) {}

void ChaCha20CryptorBase::ResetIV() {
  CCryptor::ResetIV();
  send_counter = 0;
}

void ChaCha20CryptorBase::ResetReceive() {
  CCryptor::ResetReceive();
  recv_counter = 0;
}

// A stream position that is not on a 64-byte block boundary is finished with
// one block on the stack (input placed at the offset inside the block), so
// the rest runs block-aligned straight from src to dst without scratch.
void ChaCha20CryptorBase::Xor(uint8_t* dst, const uint8_t* src, size_t length, uint64_t& counter,
                              const uint8_t* nonce) const {
  const bool ietf = iv_len == 12;
  auto run = [&](uint8_t* d, const uint8_t* s, size_t n, uint64_t block) {
    if (ietf)
      crypto_stream_chacha20_ietf_xor_ic(d, s, n, nonce, static_cast<uint32_t>(block), key);
    else
      crypto_stream_chacha20_xor_ic(d, s, n, nonce, block, key);
  };
  const size_t pad = static_cast<size_t>(counter % 64);
  if (pad && length) {
    uint8_t block[64] = {};
    const size_t n = std::min(length, 64 - pad);
    std::memcpy(block + pad, src, n);
    run(block, block, pad + n, counter / 64);
    std::memcpy(dst, block + pad, n);
    src += n;
    dst += n;
    length -= n;
    counter += n;
  }
  if (length) {
    run(dst, src, length, counter / 64);
    counter += length;
  }
}

int ChaCha20CryptorBase::Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool) {
  if (length < 0) return 0;
  uint8_t* dst = PrepareSend(length, out);
  Xor(dst, input, static_cast<size_t>(length), send_counter, send_iv);
  return 1;
}

int ChaCha20CryptorBase::Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool) {
  need_more = 0;
  out.clear();
  if (length < 0) return 0;
  if (!TakeRecvIv(input, length)) {
    need_more = 1;
    return 1;
  }
  out.resize(static_cast<size_t>(length));
  Xor(out.data(), input, static_cast<size_t>(length), recv_counter, recv_iv);
  return 1;
}
