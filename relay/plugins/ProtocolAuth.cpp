/*
 * Shared helpers of the auth protocols: resetting per-connection state, reading a "uid:key" user
 * parameter, reaching the shared auth data for connection and client ids, and moving deframed
 * output from out_ into the caller's buffer.
 */
#include "relay/plugins/ProtocolAuth.h"

#include <algorithm>

#include "relay/plugins/AuthData.h"

void CProtocolAuth::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  CObfsBase::SetIvAndKey(iv, iv_len, key, key_len);
  recv_buffer.clear();
  has_sent_header = 0;
}

bool CProtocolAuth::ParseUserParam(const std::string& param, uint32_t& uid, std::string& key) {
  const size_t colon = param.find(':');
  // e.g. "123:secret" gives uid 123 and key "secret"; digits stop at the first non-digit or after
  // 15 characters, and the key keeps at most 127 characters.
  if (param.empty() || colon == std::string::npos) return false;
  const std::string number = param.substr(0, std::min<size_t>(colon, 15));
  uint32_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  uid = value;
  key = param.substr(colon + 1, 127);
  return true;
}

CAuthData* CProtocolAuth::Shared() {
  // Falls back from the server's shared data to the current one, then to the instance.
  if (server_info.shared_data != nullptr) return server_info.shared_data;
  CAuthData* data = CAuthData::Current();
  return data != nullptr ? data : CAuthData::GetInstance();
}

uint32_t CProtocolAuth::NextConnectionId() {
  CAuthData* data = Shared();
  data->CheckConnectionId();
  // Returns the incremented value, so a counter at 5 yields id 6.
  return data->connection_id.fetch_add(1) + 1;
}

uint32_t CProtocolAuth::ClientId() { return Shared()->client_id.load(); }

void CProtocolAuth::Deliver(ByteBuffer& buffer) {
  if (out_.size() > 0) {
    buffer.swap(out_);
  } else {
    buffer.clear();
  }
}

bool CProtocolAuth::AppendPaddedPayload(const uint8_t* packet, size_t length, size_t padding) {
  // packet is a 4-byte head, padding, payload and 4 trailing bytes; e.g. length 30 with padding 6
  // appends 16 bytes from offset 10, and padding that leaves no room fails.
  if (4 + padding > length - 4) return false;
  out_.append(packet + 4 + padding, length - 8 - padding);
  return true;
}
