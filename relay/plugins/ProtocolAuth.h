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

  // Frames the plaintext in buffer into out_ and delivers it. While the
  // header is owed, write_first(data, len) writes the first packet and
  // returns how many bytes it took; the rest goes through
  // write_data(data, m) in pieces of at most unit bytes. Always 1.
  template <class WriteFirst, class WriteData>
  int FrameOutput(ByteBuffer& buffer, size_t unit, WriteFirst write_first, WriteData write_data);

  // Appends buffer to recv_buffer and deframes every whole packet into out_.
  // parse(p, available) sees each packet start while more than 4 bytes are
  // held and returns the packet's length once its payload is in out_, 0 to
  // wait for more bytes, or -1 for a bad packet. A bad packet drops
  // everything held and every output: 0; else the output is delivered: 1.
  template <class Parse>
  int DeframeInput(ByteBuffer& buffer, Parse parse);

  // Appends the payload of a packet laid out as [4 bytes][padding block
  // of padding bytes][payload][4 check bytes]; false when the padding runs
  // into the check bytes, which would read past the packet.
  bool AppendPaddedPayload(const uint8_t* packet, size_t length, size_t padding);

  ByteBuffer out_;  // output scratch, swapped with the caller's buffer
};

template <class WriteFirst, class WriteData>
int CProtocolAuth::FrameOutput(ByteBuffer& buffer, size_t unit, WriteFirst write_first, WriteData write_data) {
  const uint8_t* data = buffer.data();
  size_t len = buffer.size();
  out_.clear();
  if (len > 0 && !has_sent_header) {
    const size_t n = write_first(data, len);
    has_sent_header = 1;
    data += n;
    len -= n;
  }
  while (len > 0) {
    const size_t m = len < unit ? len : unit;
    write_data(data, m);
    data += m;
    len -= m;
  }
  Deliver(buffer);
  return 1;
}

template <class Parse>
int CProtocolAuth::DeframeInput(ByteBuffer& buffer, Parse parse) {
  recv_buffer.append(buffer.data(), buffer.size());
  out_.clear();
  const uint8_t* base = recv_buffer.data();
  const size_t held = recv_buffer.size();
  size_t pos = 0;
  while (held - pos > 4) {
    const long length = parse(base + pos, held - pos);
    if (length < 0) {
      recv_buffer.clear();
      out_.clear();
      buffer.clear();
      return 0;
    }
    if (length == 0) break;
    pos += static_cast<size_t>(length);
  }
  recv_buffer.erase_front(pos);
  Deliver(buffer);
  return 1;
}
