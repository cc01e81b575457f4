#pragma once
// Proxy links: one line of text carrying one node, in the "ss:", "ssr:" or
// "vrel:" form. The parsers only build the record: the node they return is
// new, has no id and belongs to the caller (CNodeMgr::AddNodeInfo takes it
// over). Every refusal returns null and leaves nothing behind. Decoded bytes
// are stored as they come out; protocol and obfuscation names are not
// checked here (the node manager normalises them), but a Shadowsocks node
// whose method is no cipher name is refused (CipherRefusal.h). A port text
// outside 0..65535 gives port 0. Pure functions: any thread may call them.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"

// `refusal`, when given, gets the message of a refusal for the cipher
// method, and is emptied otherwise.
CNodeInfo* ParseProxyLink(const std::string& link, std::string* refusal = nullptr);
// body: the text after the scheme's "//".
CNodeInfo* ParseSSLink(const std::string& body);
CNodeInfo* ParseSSRLink(const std::string& body);
CNodeInfo* ParseVrelLink(const std::string& body);

// Splits a decoded ssr body host:port:protocol:method:obfs:password_base64
// with an optional "/?" query.
bool ParseSSRBody(const std::string& text, std::string& host, uint16_t& port, std::string& protocol,
                  std::string& method, std::string& obfs, std::string& password, std::string& obfsParam,
                  std::string& protocolParam, std::string& remarks, std::string& group, uint16_t& udpPort,
                  uint8_t& udpOverTcp);

// Query getters: the first pair whose key matches ignoring case. The text
// getters skip empty values and leave out unchanged without a match.
bool GetSSRObfsParam(const std::vector<CKeyValuesA>& pairs, std::string& out);
bool GetSSRProtoParam(const std::vector<CKeyValuesA>& pairs, std::string& out);
bool GetSSRRemarks(const std::vector<CKeyValuesA>& pairs, std::string& out);
bool GetSSRGroup(const std::vector<CKeyValuesA>& pairs, std::string& out);
// Without a match out becomes 0.
bool GetSSRUdpPort(const std::vector<CKeyValuesA>& pairs, uint16_t& out);
bool GetSSRUot(const std::vector<CKeyValuesA>& pairs, uint8_t& out);
