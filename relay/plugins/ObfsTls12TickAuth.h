#pragma once
// CObfsTls12TickAuth: obfuscations "tls1.2_ticket_auth" and
// "tls1.2_ticket_fastauth". The connection looks like a TLS 1.2 session
// resumed with a ticket: a ClientHello with an HMAC-tagged random, a check
// of the server's tagged reply, ChangeCipherSpec + Finished, then the
// ciphertext in application-data records. fastauth sends the Finished and
// the queued data without waiting for the reply. A server handshake split
// across reads is completed by later reads, even when a read ends between
// two of its records. After a failed check the object keeps nothing and
// refuses every later chunk. UDP passes through.
// One object per connection, one thread.

#include "relay/plugins/ObfsBase.h"

class CObfsTls12TickAuth : public CObfsBase {
 public:
  // Bits of handshake_status.
  static constexpr int32_t kHelloSent = 1;
  static constexpr int32_t kFinishedQueued = 2;
  static constexpr int32_t kSendData = 4;
  static constexpr int32_t kRecvData = 8;

  CObfsTls12TickAuth(const std::string& method, const std::string& param);

  // Base form, then the start state and a new client_id.
  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;
  int ClientEncode(ByteBuffer& buffer, int protocol_length) override;
  int ClientDecode(ByteBuffer& buffer, size_t capacity, bool& send_back) override;

  int32_t handshake_status = 0;
  ByteBuffer send_buffer;  // records waiting for data mode
  ByteBuffer recv_buffer;  // received bytes not yet consumed
  uint8_t client_id[32] = {};
  uint32_t send_count = 0;  // application-data records sent
  int32_t fastauth = 0;

 private:
  // First 10 bytes of HMAC-SHA1 keyed with key followed by client_id.
  void Tag(const uint8_t* data, size_t len, uint8_t out[10]) const;
  bool TagMatches(const uint8_t* data, size_t len, const uint8_t* tag) const;
  std::string HostName();
  void WriteClientHello(ByteBuffer& out);
  void WriteFinished(ByteBuffer& out);
  static void WriteRecord(ByteBuffer& out, const uint8_t* data, size_t len);
  int Fail(ByteBuffer& buffer);

  ByteBuffer out_;  // output scratch, swapped with the caller's buffer
  bool failed_ = false;
};
