#pragma once
// CObfs: interface and common state of every ShadowsocksR plug-in. A
// protocol plug-in frames the plaintext before the cipher; an obfuscation
// plug-in disguises the ciphertext on the wire. Both kinds share this
// interface; the CObfs forms of the data operations pass everything through.
//
// Buffer contract of the six data operations: the caller hands a ByteBuffer
// whose size() is the input length; on return it holds the output (size() is
// the out length; 0 means nothing to send or deliver now). A plug-in may swap
// in a buffer of its own. Result 1 for success, 0 for failure. The client
// keeps its buffers for the whole connection, so plug-ins should reuse
// theirs too.
//
// One plug-in object serves one connection or flow on one thread.

#include <cstdint>
#include <string>

#include "relay/ciphers/ByteBuffer.h"

class CAuthData;

// Stored form of the server information, one per plug-in.
struct SSRServerInfo {
  std::string host;
  uint16_t port = 0;
  std::string param;  // the node's obfuscation parameter
  CAuthData* shared_data = nullptr;
  uint8_t iv[32] = {};
  int32_t iv_len = 0;
  uint8_t recv_iv[32] = {};
  int32_t recv_iv_len = 0;
  uint8_t key[32] = {};
  int32_t key_len = 0;
  uint16_t tcp_mss = 1452;
  int32_t head_len = 0;
  uint16_t overhead = 0;
  uint32_t buffer_size = 0;
};

// What SetServerInfo receives; the arrays are copied with their lengths
// (at most 32 bytes each; longer ones are cut to 32).
struct SSRServerInfoArgs {
  std::string host;
  uint16_t port = 0;
  std::string param;
  CAuthData* shared_data = nullptr;
  const uint8_t* iv = nullptr;
  int32_t iv_len = 0;
  const uint8_t* key = nullptr;
  int32_t key_len = 0;
  const uint8_t* recv_iv = nullptr;
  int32_t recv_iv_len = 0;
  uint16_t tcp_mss = 1452;
  int32_t head_len = 0;
  uint16_t overhead = 0;
  uint32_t buffer_size = 0;
};

class CObfs {
 public:
  CObfs(std::string method, std::string param);
  virtual ~CObfs() = default;
  CObfs(const CObfs&) = delete;
  CObfs& operator=(const CObfs&) = delete;

  virtual const std::string& GetMethodName() const { return method_name; }
  virtual CAuthData* GetSharedData() const;
  virtual int IsAuthProtocol() const { return 0; }
  virtual int IsAuthProtocol2() const { return 0; }
  // Copies iv and key when given (non-null, length > 0); subclasses then
  // reset their per-connection state.
  virtual void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len);
  virtual void Dispose() {}

  // Protocol framing of outgoing plaintext.
  virtual int ClientPreEncrypt(ByteBuffer& buffer);
  // Obfuscation of outgoing ciphertext; protocol_length is what the protocol
  // produced for this call.
  virtual int ClientEncode(ByteBuffer& buffer, int protocol_length);
  // Obfuscation removal; capacity bounds what the caller can take.
  // send_back asks the client for one ClientEncode of an empty buffer so that
  // held-back bytes go out.
  virtual int ClientDecode(ByteBuffer& buffer, size_t capacity, bool& send_back);
  // Protocol deframing of incoming plaintext.
  virtual int ClientPostDecrypt(ByteBuffer& buffer);
  virtual int ClientUdpPreEncrypt(ByteBuffer& buffer);
  virtual int ClientUdpPostDecrypt(ByteBuffer& buffer);

  virtual void SetServerInfo(SSRServerInfoArgs info);
  // Null does nothing.
  virtual void SetServerInfoFromRecord(const SSRServerInfo* record);

  std::string method_name;  // canonical lower-case plug-in name
  std::string parameter;
  int32_t own_overhead = 0;  // bytes per packet this plug-in adds
  SSRServerInfo server_info;
};
