#pragma once
// CObfsHttpSimple: obfuscations "http_simple" and "http_post" (told apart by
// the method name). The first ClientEncode wraps the first iv_len +
// head_len bytes, percent-encoded, in the path of an HTTP/1.1 request; the
// first ClientDecode skips the server's response header, which may arrive
// split across reads (at most kMaxHeldHeader bytes are held while its end
// is missing). Everything else, UDP included, passes through. One object
// per connection, one thread.

#include <string>

#include "relay/plugins/Obfs.h"

class CObfsHttpSimple : public CObfs {
 public:
  static constexpr size_t kMaxHeldHeader = 8192;

  CObfsHttpSimple(const std::string& method, const std::string& param);

  // Base form, then both flags cleared and a new user agent drawn.
  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override;
  int ClientEncode(ByteBuffer& buffer, int protocol_length) override;
  int ClientDecode(ByteBuffer& buffer, size_t capacity, bool& send_back) override;

  int32_t has_sent_header = 0;
  int32_t has_recv_header = 0;
  int32_t user_agent_index = 0;

 protected:
  ByteBuffer out_;  // output scratch, swapped with the caller's buffer

 private:
  std::string BuildRequest(const uint8_t* head, size_t n);

  ByteBuffer held_;  // response bytes while the header end is missing
};
