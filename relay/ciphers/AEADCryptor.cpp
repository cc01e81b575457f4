/*
 * Implements the Shadowsocks AEAD framing on top of a primitive's Seal and Open. The constructor
 * derives the master key and a first send subkey; TcpSeal and UdpSeal frame outgoing data, and
 * TcpOpen and UdpOpen undo that framing. On the TCP path every Seal or Open is followed by a
 * StepNonce on that direction's nonce, so both ends must process chunks in the same order. The
 * receive side keeps unconsumed TCP bytes in pending_. ResetReceive discards them, along with the
 * salt state and the receive nonce.
 */
#include "relay/ciphers/AEADCryptor.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "relay/ciphers/CryptoHelpers.h"

namespace {
// HKDF info string mixed into every subkey derivation.
const uint8_t kSubkeyInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
}

AEADCryptor::AEADCryptor(std::string method, const std::string& password, int key_length, int salt_length,
                         int nonce_length, int tag_length)
    : CCryptor(std::move(method), password, key_length, nonce_length),
      salt_len(salt_length),
      tag_len(tag_length),
      nonce_len(nonce_length),
      master_key_len(key_length) {
  // The master key must exist before DeriveSubkey, which reads it to build the first send subkey.
  DeriveMasterKey();
  RandomBytes(send_salt, sizeof(send_salt));
  DeriveSubkey(true);
}

void AEADCryptor::DeriveMasterKey() {
  // The master key is the first key_len bytes of the password's MD5 chain,
  // which the base constructor has already derived (and cached).
  std::memcpy(master_key, key, static_cast<size_t>(master_key_len));
}

void AEADCryptor::DeriveSubkey(bool send) {
  // The output length is the base's key_len; the direction chooses both the salt that is read and
  // the subkey that is written.
  HkdfSha1(send ? send_subkey : recv_subkey, static_cast<size_t>(key_len), master_key,
           static_cast<size_t>(master_key_len), send ? send_salt : recv_salt, static_cast<size_t>(salt_len),
           kSubkeyInfo, sizeof(kSubkeyInfo));
  // Runs after the subkey is written, so an override sees the new value.
  SubkeyChanged(send);
}

// sodium_increment treats the nonce_len bytes as a little-endian counter, so the first byte
// changes fastest.
void AEADCryptor::StepNonce(uint8_t* nonce) const { sodium_increment(nonce, static_cast<size_t>(nonce_len)); }

// A fresh salt forces a fresh send subkey. Clearing salt_sent makes the next TcpSeal emit the new
// salt, and the nonce restarts at zero for that subkey.
void AEADCryptor::ResetIV() {
  CCryptor::ResetIV();
  RandomBytes(send_salt, sizeof(send_salt));
  DeriveSubkey(true);
  salt_sent = false;
  std::memset(send_nonce, 0, sizeof(send_nonce));
}

void AEADCryptor::ResetReceive() {
  CCryptor::ResetReceive();
  salt_received = false;
  std::memset(recv_nonce, 0, sizeof(recv_nonce));
  // Drops any partial chunk of the old stream so it is not joined to the new one.
  pending_.clear();
}

int AEADCryptor::Encrypt(const uint8_t* input, int length, ByteBuffer& out, bool udp) {
  return udp ? UdpSeal(input, length, out) : TcpSeal(input, length, out);
}

int AEADCryptor::Decrypt(const uint8_t* input, int length, ByteBuffer& out, int& need_more, bool udp) {
  // need_more is left untouched on the UDP path.
  if (udp) return UdpOpen(input, length, out);
  return TcpOpen(input, length, out, need_more);
}

int AEADCryptor::TcpSeal(const uint8_t* input, int length, ByteBuffer& out) {
  out.clear();
  if (length < 0) return 0;
  // The salt precedes only the first TCP output after construction or ResetIV.
  const bool salt_first = !salt_sent;
  salt_sent = true;
  const size_t chunks = (static_cast<size_t>(length) + kMaxChunk - 1) / kMaxChunk;
  // Each chunk costs a sealed 2-byte length (2 + tag_len) plus its payload's tag. For example,
  // 20000 bytes with a 32-byte salt and a 16-byte tag split into 16383 + 3617 and need 32 + 2 * 34
  // + 20000 = 20100 bytes.
  out.resize((salt_first ? salt_len : 0) + chunks * (2 + 2 * tag_len) + static_cast<size_t>(length));
  uint8_t* pos = out.data();
  if (salt_first) {
    std::memcpy(pos, send_salt, static_cast<size_t>(salt_len));
    pos += salt_len;
  }
  while (length > 0) {
    const int chunk = length < kMaxChunk ? length : kMaxChunk;
    const uint8_t len_be[2] = {static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
    if (!Seal(len_be, 2, pos)) return 0;
    // Each chunk consumes two nonces: one for the length and one for the payload.
    StepNonce(send_nonce);
    pos += 2 + tag_len;
    if (!Seal(input, chunk, pos)) return 0;
    StepNonce(send_nonce);
    pos += chunk + tag_len;
    input += chunk;
    length -= chunk;
  }
  return 1;
}

int AEADCryptor::UdpSeal(const uint8_t* input, int length, ByteBuffer& out) {
  out.clear();
  if (length < 0) return 0;
  // A datagram is sealed whole under the current send_salt, with no length field and no chunking.
  out.resize(static_cast<size_t>(salt_len + tag_len + length));
  std::memcpy(out.data(), send_salt, static_cast<size_t>(salt_len));
  if (!Seal(input, length, out.data() + salt_len)) {
    out.clear();
    return 0;
  }
  return 1;
}

long AEADCryptor::OpenChunks(const uint8_t* data, size_t length, ByteBuffer& out, int& need_more) {
  const size_t head = 2 + static_cast<size_t>(tag_len);
  size_t used = 0;
  while (used < length) {
    const size_t left = length - used;
    // At most a length field is present, so wait: the length is opened only once at least one byte
    // follows it.
    if (left <= head) {
      need_more = 1;
      break;
    }
    uint8_t len_be[2];
    if (!Open(data + used, static_cast<int>(head), len_be)) return -1;
    const size_t n = (static_cast<size_t>(len_be[0]) << 8) | len_be[1];
    // The length must fit in 0x3FFF; anything larger fails the call.
    if (n > kMaxChunk) return -1;
    if (left < head + n + tag_len) {
      // The length field is opened again, with the same nonce, once the
      // rest of the chunk has come.
      need_more = 1;
      break;
    }
    // The length's nonce is consumed only here, so the early break above leaves the nonce where a
    // later retry expects it.
    StepNonce(recv_nonce);
    // Output is appended, so chunks opened in successive passes of this loop accumulate in out.
    uint8_t* dst = out.grow(n);
    if (!Open(data + used + head, static_cast<int>(n + tag_len), dst)) return -1;
    StepNonce(recv_nonce);
    used += head + n + tag_len;
  }
  return static_cast<long>(used);
}

int AEADCryptor::TcpOpen(const uint8_t* input, int length, ByteBuffer& out, int& need_more) {
  need_more = 0;
  out.clear();
  if (length < 0) return 0;
  const size_t head = 2 + static_cast<size_t>(tag_len);
  const uint8_t* in = input;
  size_t left = static_cast<size_t>(length);

  // Until the salt arrives, all input goes into pending_. The subkey is derived only once a salt
  // and at least one more byte are buffered.
  if (!salt_received) {
    pending_.append(in, left);
    left = 0;
    if (pending_.size() <= static_cast<size_t>(salt_len)) {
      need_more = 1;
      return 1;
    }
    std::memcpy(recv_salt, pending_.data(), static_cast<size_t>(salt_len));
    salt_received = true;
    DeriveSubkey(false);
    // Whatever follows the salt is opened as chunks; an incomplete tail stays at the front of
    // pending_.
    pending_.erase_front(static_cast<size_t>(salt_len));
    out.reserve(pending_.size());
    const long used = OpenChunks(pending_.data(), pending_.size(), out, need_more);
    if (used < 0) {
      out.clear();
      return 0;
    }
    pending_.erase_front(static_cast<size_t>(used));
    return 1;
  }

  out.reserve(pending_.size() + left);
  // A chunk that straddles reads is completed in pending from the front of
  // the input; only its own bytes are copied.
  while (!pending_.empty() && left > 0) {
    size_t want = head + 1;  // a length field is opened once a byte beyond it is there
    // Once more than the length field is buffered, it is opened (without stepping the nonce) to
    // learn the whole chunk's size.
    if (pending_.size() > head) {
      uint8_t len_be[2];
      if (!Open(pending_.data(), static_cast<int>(head), len_be)) return out.clear(), 0;
      const size_t n = (static_cast<size_t>(len_be[0]) << 8) | len_be[1];
      if (n > kMaxChunk) return out.clear(), 0;
      want = head + n + static_cast<size_t>(tag_len);
    }
    // Copies only what the pending chunk still lacks. For example, head 18, n 100 and tag 16 give
    // want 134, so with 50 bytes pending, 84 more are copied.
    const size_t take = std::min(left, want - pending_.size());
    pending_.append(in, take);
    in += take;
    left -= take;
    // Input ran out before the chunk was whole; pending_ keeps it and need_more is set below.
    if (pending_.size() < want) break;
    // Only the length field was completed, so loop again to size the rest of the chunk.
    if (want == head + 1) continue;
    // pending_ now holds exactly one chunk, which OpenChunks consumes whole.
    if (OpenChunks(pending_.data(), pending_.size(), out, need_more) < 0) return out.clear(), 0;
    pending_.clear();
  }
  if (!pending_.empty()) {
    need_more = 1;
    return 1;
  }
  // The rest is opened straight from the input; an incomplete tail waits.
  const long used = OpenChunks(in, left, out, need_more);
  if (used < 0) {
    out.clear();
    return 0;
  }
  // The unconsumed tail, shorter than one chunk, is kept for the next call.
  pending_.assign(in + used, left - static_cast<size_t>(used));
  return 1;
}

int AEADCryptor::UdpOpen(const uint8_t* input, int length, ByteBuffer& out) {
  out.clear();
  // A datagram must hold a salt, a tag and at least one payload byte.
  if (length <= salt_len + tag_len) return 0;
  std::memcpy(recv_salt, input, static_cast<size_t>(salt_len));
  // Every datagram carries its own salt, so the receive subkey is re-derived for each one.
  DeriveSubkey(false);
  out.resize(static_cast<size_t>(length - salt_len - tag_len));
  // The length passed includes the tag, which Open strips.
  if (!Open(input + salt_len, length - salt_len, out.data())) {
    out.clear();
    return 0;
  }
  return 1;
}
