#pragma once
// CProtocolAuth: base of the auth protocols. Holds the first-packet flag and
// the receive buffer of incoming plaintext not yet deframed, plus the steps
// every auth protocol shares: the connection id of a first packet and the
// "uid:key" user parameter.
//
// Output of the data operations is written into out_ (kept for the whole
// connection) and swapped with the caller's buffer, so a connection stops
// allocating once its buffers have grown to their working size.

#include <string>

#include "relay/ciphers/ByteBuffer.h"
#include "relay/plugins/ObfsBase.h"

class CProtocolAuth : public CObfsBase {
 public:
  using CObfsBase::CObfsBase;
  int IsAuthProtocol() const override { return 1; }
  int IsAuthProtocol2() const override { return 1; }
  // Base form, then the receive buffer and the first-packet flag are reset.
  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;

  // Parses "number:key". The number text is cut to 15 characters and read
  // from its leading decimal digits (modulo 2^32; no digit reads as 0), the
  // key text is cut to 127 characters. False when param has no ":".
  static bool ParseUserParam(const std::string& param, uint32_t& uid, std::string& key);

  int32_t has_sent_header = 0;
  ByteBuffer recv_buffer;  // received plaintext not yet deframed

 protected:
  // CheckConnectionId, then the atomic increment; returns the new value.
  uint32_t NextConnectionId();
  // The shared client id, as the first packet writes it.
  uint32_t ClientId();
  CAuthData* Shared();
  // Hands out_ to the caller (swap) when output was produced.
  void Deliver(ByteBuffer& buffer);

  ByteBuffer out_;  // output scratch, swapped with the caller's buffer
};
