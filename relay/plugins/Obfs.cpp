/*
 * Implements the base plug-in: it keeps the method name, the parameter and one copy of the server
 * information, and passes every data operation through unchanged with result 1. SetServerInfo
 * copies the strings and scalars and copies iv, key and recv_iv into fixed 32-byte arrays through
 * CopyCapped. SetServerInfoFromRecord rebuilds an argument set from a stored record and sends it
 * through SetServerInfo, so both paths share one copying rule.
 */
#include "relay/plugins/Obfs.h"

#include <algorithm>
#include <cstring>

#include "relay/plugins/AuthData.h"

namespace {
// Copies at most 32 bytes and returns the count kept, so a 48-byte key stores key_len 32; callers
// only pass positive lengths.
int32_t CopyCapped(uint8_t (&dst)[32], const uint8_t* src, int32_t len) {
  const int32_t n = std::min<int32_t>(len, 32);
  std::memcpy(dst, src, static_cast<size_t>(n));
  return n;
}
}  // namespace

CObfs::CObfs(std::string method, std::string param) : method_name(std::move(method)), parameter(std::move(param)) {}

CAuthData* CObfs::GetSharedData() const { return CAuthData::Current(); }

void CObfs::SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) {
  // A null pointer or a non-positive length leaves the old iv or key and its length in place.
  if (iv != nullptr && iv_len > 0) server_info.iv_len = CopyCapped(server_info.iv, iv, iv_len);
  if (key != nullptr && key_len > 0) server_info.key_len = CopyCapped(server_info.key, key, key_len);
}

int CObfs::ClientPreEncrypt(ByteBuffer&) { return 1; }
int CObfs::ClientEncode(ByteBuffer&, int) { return 1; }
// send_back is always written, so the caller never reads a value left from an earlier call.
int CObfs::ClientDecode(ByteBuffer&, size_t, bool& send_back) {
  send_back = false;
  return 1;
}
int CObfs::ClientPostDecrypt(ByteBuffer&) { return 1; }
int CObfs::ClientUdpPreEncrypt(ByteBuffer&) { return 1; }
int CObfs::ClientUdpPostDecrypt(ByteBuffer&) { return 1; }

void CObfs::SetServerInfo(SSRServerInfoArgs info) {
  SSRServerInfo& s = server_info;
  s.host = std::move(info.host);
  s.port = info.port;
  s.param = std::move(info.param);
  s.shared_data = info.shared_data;
  // Unlike SetIvAndKey, an absent iv or key here resets its length to 0, while an absent recv_iv
  // keeps the previous one.
  s.iv_len = info.iv != nullptr && info.iv_len > 0 ? CopyCapped(s.iv, info.iv, info.iv_len) : 0;
  s.key_len = info.key != nullptr && info.key_len > 0 ? CopyCapped(s.key, info.key, info.key_len) : 0;
  if (info.recv_iv != nullptr && info.recv_iv_len > 0)
    s.recv_iv_len = CopyCapped(s.recv_iv, info.recv_iv, info.recv_iv_len);
  s.tcp_mss = info.tcp_mss;
  s.head_len = info.head_len;
  s.overhead = info.overhead;
  s.buffer_size = info.buffer_size;
}

void CObfs::SetServerInfoFromRecord(const SSRServerInfo* r) {
  if (r == nullptr) return;
  SSRServerInfoArgs a;
  a.host = r->host;
  a.port = r->port;
  a.param = r->param;
  a.shared_data = r->shared_data;
  // Arrays go by pointer with their stored lengths, so SetServerInfo applies the 32-byte cap and
  // the null and length checks again.
  a.iv = r->iv;
  a.iv_len = r->iv_len;
  a.key = r->key;
  a.key_len = r->key_len;
  a.recv_iv = r->recv_iv;
  a.recv_iv_len = r->recv_iv_len;
  a.tcp_mss = r->tcp_mss;
  a.head_len = r->head_len;
  a.overhead = r->overhead;
  a.buffer_size = r->buffer_size;
  SetServerInfo(std::move(a));
}
