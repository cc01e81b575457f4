/*
 * Wraps the ciphertext in a TLS-1.2-shaped exchange. ClientEncode drives handshake_status: the
 * first call queues the data as records in send_buffer and returns a ClientHello whose random ends
 * in a 10-byte tag. The next call puts ChangeCipherSpec and Finished, with their own tag, ahead of
 * the queue, which leaves at once for fastauth and otherwise on the send-back call; after that,
 * data is cut into records. ClientDecode waits for the server's handshake, checks its tags with
 * the same key and client_id, then unwraps records. SetIvAndKey restores the start state, and
 * after Fail every decode returns 0.
 */
#include "relay/plugins/ObfsTls12TickAuth.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/ByteOrder.h"
#include "foundation/TextHelpers.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/PluginTestHooks.h"

namespace {

const uint8_t kCipherSuites[32] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc,
                                   0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13,
                                   0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a, 0x01, 0x00};
const uint8_t kRenegotiationInfo[5] = {0xff, 0x01, 0x00, 0x01, 0x00};
const uint8_t kExtendedMasterSecret[4] = {0x00, 0x17, 0x00, 0x00};
// Signature algorithms, status request, signed certificate timestamps,
// channel id, EC point formats, supported groups, then padding.
const uint8_t kExtensionTail[] = {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                                  0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,
                                  0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00,
                                  0x75, 0x50, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0a, 0x00,
                                  0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18, 0x00, 0x15, 0x00, 0x66};
constexpr size_t kPaddingZeros = 102;
const uint8_t kFinishedHeader[11] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};

// The server-name extension is built in a 256-byte area; longer names are
// not sent at all.
constexpr size_t kMaxHostName = 247;
// Most a server handshake may take before its tag must have verified.
constexpr size_t kMaxHandshakeHold = 16384;
// The handshake phase queues records; one record's length field is 16 bits.
constexpr size_t kMaxQueuedRecord = 65535;

uint8_t* Put(uint8_t* p, const void* data, size_t len) {
  std::memcpy(p, data, len);
  return p + len;
}

}  // namespace

CObfsTls12TickAuth::CObfsTls12TickAuth(const std::string& method, const std::string& param)
    : CObfsBase(method, param), fastauth(strcasecmp(method.c_str(), "tls1.2_ticket_fastauth") == 0 ? 1 : 0) {
  // Each record adds a 5-byte header.
  own_overhead = 5;
  // client_id is both the session id in the ClientHello and the second half of the tag key, so it
  // must not change between the hello and the server check.
  RandomBytes(client_id, 32);
}

void CObfsTls12TickAuth::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CObfsBase::SetIvAndKey(iv, iv_len, key, key_len);
  send_buffer.clear();
  recv_buffer.clear();
  handshake_status = 0;
  send_count = 0;
  own_overhead = 5;
  failed_ = false;
  RandomBytes(client_id, 32);
}

void CObfsTls12TickAuth::Tag(const uint8_t* data, size_t len, uint8_t out[10]) const {
  uint8_t mac[20];
  HmacSha1KeyPair(mac, data, len, server_info.key, static_cast<size_t>(server_info.key_len), client_id, 32);
  std::memcpy(out, mac, 10);
}

bool CObfsTls12TickAuth::TagMatches(const uint8_t* data, size_t len, const uint8_t* tag) const {
  uint8_t expected[10];
  Tag(data, len, expected);
  return std::memcmp(expected, tag, 10) == 0;
}

std::string CObfsTls12TickAuth::HostName() {
  std::string name = server_info.host;
  // A non-empty parameter lists comma-separated names, and one is drawn at random; otherwise the
  // server host is used.
  if (!server_info.param.empty()) {
    std::vector<std::string> pieces;
    SplitString(server_info.param, ",", pieces, false);
    if (pieces.size() >= 2) {
      name = pieces[DrawRandomInt(static_cast<uint32_t>(pieces.size())) % pieces.size()];
    } else if (pieces.size() == 1) {
      name = pieces[0];
    }
  }
  TrimString(name, " ");
  // An address (or any name ending in a digit) is not sent.
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name.clear();
  if (name.size() > kMaxHostName) name.clear();
  return name;
}

void CObfsTls12TickAuth::WriteRecord(ByteBuffer& out, const uint8_t* data, size_t len) {
  // Three fixed bytes, then the 16-bit big-endian length; every caller keeps len at most 65535.
  uint8_t* p = out.grow(5 + len);
  p[0] = 0x17;
  p[1] = 0x03;
  p[2] = 0x03;
  bo_write_be16(p + 3, static_cast<uint16_t>(len));
  if (len) std::memcpy(p + 5, data, len);
}

void CObfsTls12TickAuth::WriteClientHello(ByteBuffer& out) {
  const std::string host = HostName();
  // t is 64..259 ticket bytes; e counts the extension bytes: 187 fixed (5 + 9 + 4 + 4 + 63 + 102)
  // plus name and ticket, e.g. n 5 and t 64 give e 256 and a 366-byte record.
  const size_t t = DrawRandomInt(196) % 196 + 64;
  const size_t n = host.size();
  const size_t e = n + t + 187;
  uint8_t* start = out.grow(e + 110);
  uint8_t* p = start;
  *p++ = 0x16;
  *p++ = 0x03;
  *p++ = 0x01;
  bo_write_be16(p, static_cast<uint16_t>(e + 105));
  p += 2;
  *p++ = 0x01;
  *p++ = 0x00;
  bo_write_be16(p, static_cast<uint16_t>(e + 101));
  p += 2;
  *p++ = 0x03;
  *p++ = 0x03;
  uint8_t* random = p;
  // The random is 4 bytes of wall time, 18 random bytes, then the 10-byte tag over those 22, which
  // is the layout ClientDecode checks in the reply.
  const uint32_t now = PluginNow();
  bo_write_be16(p, static_cast<uint16_t>(now >> 16));
  bo_write_be16(p + 2, static_cast<uint16_t>(now));
  RandomBytes(p + 4, 18);
  p += 22;
  Tag(random, 22, p);
  p += 10;
  *p++ = 0x20;
  p = Put(p, client_id, 32);
  p = Put(p, kCipherSuites, sizeof(kCipherSuites));
  bo_write_be16(p, static_cast<uint16_t>(e));
  p += 2;
  p = Put(p, kRenegotiationInfo, sizeof(kRenegotiationInfo));
  // Server-name extension: type 0, lengths n + 5 and n + 3, entry type 0 and n, which makes 9
  // header bytes before the name.
  bo_write_be16(p, 0);
  bo_write_be16(p + 2, static_cast<uint16_t>(n + 5));
  bo_write_be16(p + 4, static_cast<uint16_t>(n + 3));
  p[6] = 0;
  bo_write_be16(p + 7, static_cast<uint16_t>(n));
  p = Put(p + 9, host.data(), n);
  p = Put(p, kExtendedMasterSecret, sizeof(kExtendedMasterSecret));
  // The ticket extension holds t random bytes.
  bo_write_be16(p, 0x0023);
  bo_write_be16(p + 2, static_cast<uint16_t>(t));
  RandomBytes(p + 4, static_cast<int>(t));
  p += 4 + t;
  p = Put(p, kExtensionTail, sizeof(kExtensionTail));
  // These zeros are the body announced by the last entry of kExtensionTail.
  std::memset(p, 0, kPaddingZeros);
}

void CObfsTls12TickAuth::WriteFinished(ByteBuffer& out) {
  // 43 bytes: the 11 bytes of kFinishedHeader, 22 random bytes, then the 10-byte tag over the
  // first 33.
  uint8_t* p = out.grow(43);
  std::memcpy(p, kFinishedHeader, 11);
  RandomBytes(p + 11, 22);
  Tag(p, 33, p + 33);
}

int CObfsTls12TickAuth::ClientEncode(ByteBuffer& buffer, int) {
  const uint8_t* data = buffer.data();
  size_t len = buffer.size();
  out_.clear();
  if (handshake_status & kSendData) {
    // While send_count is at most 4 and more than 256 bytes remain, records are 64..575 bytes;
    // then chunks over 2048 bytes get records of 100..4195 bytes, and the rest goes in one record.
    while (send_count <= 4 && len > 256) {
      const size_t size = std::min<size_t>(DrawRandomInt(512) % 512 + 64, len);
      WriteRecord(out_, data, size);
      data += size;
      len -= size;
      ++send_count;
    }
    while (len > 2048) {
      const size_t size = std::min<size_t>(DrawRandomInt(4096) % 4096 + 100, len);
      WriteRecord(out_, data, size);
      data += size;
      len -= size;
      ++send_count;
    }
    if (len > 0) {
      WriteRecord(out_, data, len);
      ++send_count;
    }
    buffer.swap(out_);
    return 1;
  }

  // An empty buffer is the client's send-back after ClientDecode accepted the server handshake;
  // only that call switches to data mode.
  const bool send_back_call = len == 0;
  // Data that arrives during the handshake is queued as records of at most 65535 bytes, so each
  // fits its 16-bit length.
  for (size_t i = 0; i < len; i += kMaxQueuedRecord) {
    WriteRecord(send_buffer, data + i, std::min(kMaxQueuedRecord, len - i));
  }
  // First call: the queued data stays in send_buffer and only the ClientHello goes out.
  if (!(handshake_status & (kHelloSent | kFinishedQueued))) {
    WriteClientHello(out_);
    handshake_status = kHelloSent;
    buffer.swap(out_);
    return 1;
  }
  // The Finished goes in front of the queued records exactly once; records queued later follow it.
  if (!(handshake_status & kFinishedQueued)) {
    WriteFinished(out_);
    out_.append(send_buffer.data(), send_buffer.size());
    send_buffer.swap(out_);
    out_.clear();
    handshake_status |= kFinishedQueued;
  }
  // Without fastauth the queue is released only by the send-back, that is, after the server's tags
  // have been checked.
  if (send_back_call || fastauth) {
    buffer.swap(send_buffer);
    send_buffer.clear();
  } else {
    buffer.clear();
  }
  if (send_back_call) handshake_status |= kSendData;
  return 1;
}

int CObfsTls12TickAuth::Fail(ByteBuffer& buffer) {
  // Nothing more is kept once the server failed a check: memory stays capped.
  failed_ = true;
  recv_buffer.clear();
  out_.clear();
  buffer.clear();
  return 0;
}

// After Fail, each call returns 0 until SetIvAndKey clears failed_.
int CObfsTls12TickAuth::ClientDecode(ByteBuffer& buffer, size_t, bool& send_back) {
  send_back = false;
  if (failed_) {
    buffer.clear();
    return 0;
  }
  recv_buffer.append(buffer.data(), buffer.size());
  const uint8_t* p = recv_buffer.data();
  const size_t held = recv_buffer.size();

  if (handshake_status & kRecvData) {
    out_.clear();
    size_t pos = 0;
    // A record is read only when more than its 5-byte header is held; a partial record stays in
    // recv_buffer, and a type byte other than WriteRecord's fails.
    while (held - pos > 5) {
      if (p[pos] != 0x17) return Fail(buffer);
      const size_t size = bo_read_be16(p + pos + 3);
      if (held - pos < size + 5) break;
      out_.append(p + pos + 5, size);
      pos += size + 5;
    }
    recv_buffer.erase_front(pos);
    if (out_.size() > 0) {
      buffer.swap(out_);
    } else {
      buffer.clear();
    }
    return 1;
  }

  buffer.clear();
  // With fewer than 76 held bytes nothing is checked or delivered yet.
  if (held < 76) return 1;
  // The first tag covers the 22 bytes at offset 11 and follows them, as in the client's random.
  if (!TagMatches(p + 11, 22, p + 33)) return Fail(buffer);
  size_t end = held;
  // When the held bytes do not end in a valid tag, records starting with 0x14 or 0x16 are walked
  // to find the handshake's end; an incomplete record means waiting.
  if (!TagMatches(p, held - 10, p + held - 10)) {
    size_t pos = 0;
    while (pos < held && (p[pos] == 0x14 || p[pos] == 0x16)) {
      if (pos + 5 > held) return 1;
      const size_t size = bo_read_be16(p + pos + 3);
      if (pos + 5 + size > held) return 1;
      pos += 5 + size;
    }
    end = pos;
    if (end < 10 || !TagMatches(p, end - 10, p + end - 10)) {
      // A read that ends exactly between two handshake records has not seen
      // the tagged Finished yet: wait for it, within a bound.
      if (end == held && held <= kMaxHandshakeHold) return 1;
      return Fail(buffer);
    }
  }
  // Bytes past the handshake stay in recv_buffer for the next decode; send_back asks for the empty
  // ClientEncode that enters data mode.
  recv_buffer.erase_front(end);
  handshake_status |= kRecvData;
  send_back = true;
  return 1;
}
