#pragma once
// CCryptor: base of every Shadowsocks cipher object.
//
// One object serves one TCP stream (both directions) or one UDP flow. It owns
// the password's derived key and the per-direction IV state. Encrypt puts the
// send IV in front of the first output of a stream; Decrypt takes the peer's
// IV from the first input bytes, keeping a partial IV across calls until it
// is complete. The two directions never share state.
//
// Output goes into a caller-owned ByteBuffer, which is overwritten (its size
// becomes the output length); a connection reuses its buffers so the relay
// allocates nothing per chunk. Input and output must not overlap.
//
// An object is used by one thread at a time. The derived-key cache behind
// DeriveKey is process-wide and locked.

#include <cstdint>
#include <string>

#include "relay/ciphers/ByteBuffer.h"

class CCryptor {
 public:
  virtual ~CCryptor() = default;
  CCryptor(const CCryptor&) = delete;
  CCryptor& operator=(const CCryptor&) = delete;

  // Returns 1 on success, 0 on failure (out is then unusable). udp selects the
  // datagram form of the AEAD methods; the stream methods ignore it.
  virtual int Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool udp);
  // need_more is set to 1 when the call consumed its input but waits for more
  // bytes before it can produce (part of an IV, salt or chunk is held).
  virtual int Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool udp);
  // Starts a new stream in both directions with a fresh send IV (the
  // receive side through ResetReceive); the key stays.
  virtual void ResetIV();
  // Starts a new receive stream only (the next input begins with the peer's
  // IV or salt); the send side and its IV stay. What a datagram's opening
  // needs, without drawing a send IV it would never use.
  virtual void ResetReceive();
  virtual void FillRandom(uint8_t* buffer, int count);
  virtual void PasswordMd5(uint8_t out[16]) const;

  // MD5 chain of the password (EVP_BytesToKey, MD5, no salt, one round),
  // 32 bytes, cached per "method:password".
  static void DeriveKey(const std::string& method_name, const std::string& password, uint8_t out[32]);

  // Read directly by the ShadowsocksR client, which hands them to its plug-ins.
  std::string method_name;
  std::string password;
  uint8_t key[32] = {};  // derived key; key_len bytes in use
  bool iv_sent = false;
  uint8_t send_iv[32] = {};  // iv_len bytes in use
  bool iv_received = false;
  uint8_t recv_iv[32] = {};
  int key_len = 0;
  int iv_len = 0;

 protected:
  CCryptor(std::string method, std::string pass, int key_length, int iv_length);

  // Writes the send IV in front on the first call of a stream and returns
  // where length bytes of cipher output go; output byte aligned_index lands
  // on a 16-byte boundary.
  uint8_t* PrepareSend(int length, ByteBuffer& out, size_t aligned_index = 0);
  // Collects the receive IV from the front of the input (across calls) and
  // advances input/length past it. False while the IV is incomplete.
  bool TakeRecvIv(const uint8_t*& input, int& length);

 private:
  int recv_iv_have_ = 0;  // bytes of recv_iv collected so far
};
