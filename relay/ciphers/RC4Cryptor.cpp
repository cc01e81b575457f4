/*
 * Implements the RC4 methods. Each direction keys its own RC4 state on its first call, using
 * either the derived key or MD5 of that key followed by the direction's IV. The cipher then runs
 * on for the rest of the stream.
 */
#include "relay/ciphers/RC4Cryptor.h"

#include <cstring>

#include "relay/ciphers/CryptoHelpers.h"

namespace {
const char* Rc4MethodName(bool use_md5, int iv_length) {
  if (!use_md5) return "rc4";
  // Any IV length other than 6 is named "rc4-md5".
  return iv_length == 6 ? "rc4-md5-6" : "rc4-md5";
}
}  // namespace

CRC4Cryptor::CRC4Cryptor(const std::string& password, bool use_md5_key, int iv_length)
    : CCryptor(Rc4MethodName(use_md5_key, iv_length), password, 16, iv_length), use_md5(use_md5_key) {
  // Both direction keys start as the derived key, which plain "rc4" uses as it is.
  std::memcpy(send_key, key, sizeof(key));
  std::memcpy(recv_key, key, sizeof(key));
}

void CRC4Cryptor::MakeStreamKey(bool send) {
  if (!use_md5) return;
  // 48 bytes hold a 16-byte key followed by an IV of at most 32 bytes. The 16-byte MD5 result
  // fills the key_len bytes that SetKey reads.
  uint8_t scratch[48] = {};
  std::memcpy(scratch, key, static_cast<size_t>(key_len));
  std::memcpy(scratch + key_len, send ? send_iv : recv_iv, static_cast<size_t>(iv_len));
  Md5Hash(scratch, static_cast<size_t>(key_len + iv_len), send ? send_key : recv_key);
}

int CRC4Cryptor::Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool) {
  if (length < 0) return 0;
  // This is read before PrepareSend, because PrepareSend sets iv_sent to true.
  const bool first = !iv_sent;
  uint8_t* dst = PrepareSend(length, out);
  if (first) {
    if (iv_len > 0) MakeStreamKey(true);
    send_rc4_.SetKey(send_key, static_cast<size_t>(key_len));
  }
  if (length) send_rc4_.ProcessData(dst, input, static_cast<size_t>(length));
  return 1;
}

int CRC4Cryptor::Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool) {
  need_more = 0;
  out.clear();
  if (length < 0) return 0;
  // This is read before TakeRecvIv, which sets iv_received once the IV is complete, so only the
  // first complete call keys recv_rc4_.
  const bool keyed = iv_received;
  if (!TakeRecvIv(input, length)) {
    need_more = 1;
    return 1;
  }
  if (!keyed) {
    if (iv_len > 0) MakeStreamKey(false);
    recv_rc4_.SetKey(recv_key, static_cast<size_t>(key_len));
  }
  out.resize(static_cast<size_t>(length));
  if (length) recv_rc4_.ProcessData(out.data(), input, static_cast<size_t>(length));
  return 1;
}
