#include "relay/ciphers/NameTables.h"

#include <arpa/inet.h>
#include <strings.h>

#include "foundation/TextHelpers.h"

namespace {

// strcasecmp ignores letter case, so "AES-256-CFB" matches "aes-256-cfb".
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The loop stops before the empty end row, so an empty name gets -1 instead of matching the end
// mark.
int32_t IndexIn(const NameFlagEntry* table, const std::string& name) {
  for (int32_t i = 0; !table[i].name.empty(); ++i)
    if (SameName(table[i].name, name)) return i;
  return -1;
}

}  // namespace

const char* const CipherNameTable[22] = {
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "salsa20",
    "chacha20",
    "chacha20-ietf",
    "camellia-128-cfb",
    "camellia-192-cfb",
    "camellia-256-cfb",
    "aes-256-gcm",
    "aes-192-gcm",
    "aes-128-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "rc4-md5-6",
    "rc4-md5",
    "rc4",
    "none",
    "",
};

const NameFlagEntry ProtocolNameTable[7] = {
    {"origin", 0},
    {"auth_sha1_v4", 0},
    {"auth_aes128_md5", 1},
    {"auth_aes128_sha1", 1},
    {"auth_chain_a", 1},
    {"auth_chain_b", 1},
    {"", 0},
};

const NameFlagEntry ObfsNameTable[7] = {
    {"plain", 0},
    {"http_simple", 1},
    {"http_post", 1},
    {"random_head", 0},
    {"tls1.2_ticket_auth", 1},
    {"tls1.2_ticket_fastauth", 1},
    {"", 0},
};

int32_t IndexOfCipherName(const std::string& name) {
  // The cipher table holds plain C strings, so the end test is the first character rather than
  // std::string::empty.
  for (int32_t i = 0; CipherNameTable[i][0] != '\0'; ++i)
    if (SameName(CipherNameTable[i], name)) return i;
  return -1;
}
int32_t IndexOfProtocolName(const std::string& name) { return IndexIn(ProtocolNameTable, name); }
int32_t IndexOfObfsName(const std::string& name) { return IndexIn(ObfsNameTable, name); }
bool IsCipherName(const std::string& name) { return IndexOfCipherName(name) >= 0; }
bool IsProtocolName(const std::string& name) { return IndexOfProtocolName(name) >= 0; }
bool IsObfsName(const std::string& name) { return IndexOfObfsName(name) >= 0; }

int CopyCipherTable(std::vector<std::string>& list) {
  // The function appends without clearing first. The returned count includes anything the list
  // already held, so 3 entries already in the list plus 21 names returns 24.
  for (int i = 0; CipherNameTable[i][0] != '\0'; ++i) list.emplace_back(CipherNameTable[i]);
  return static_cast<int>(list.size());
}

int CopyProtocolTable(std::vector<NameFlagEntry>& list) {
  for (int i = 0; !ProtocolNameTable[i].name.empty(); ++i) list.push_back(ProtocolNameTable[i]);
  return static_cast<int>(list.size());
}

int CopyObfsTable(std::vector<NameFlagEntry>& list) {
  for (int i = 0; !ObfsNameTable[i].name.empty(); ++i) list.push_back(ObfsNameTable[i]);
  return static_cast<int>(list.size());
}

bool IsLoopbackInAddr(uint32_t address_network_order) {
  return reinterpret_cast<const uint8_t*>(&address_network_order)[0] == 127;
}

bool IsLoopbackHost(const std::wstring& host) {
  const std::string narrow = WideToAnsiString(std::wstring_view(host));
  const in_addr_t a = inet_addr(narrow.c_str());
  if (a == INADDR_NONE) return false;
  return IsLoopbackInAddr(a);
}

bool IsIpAddressA(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  const std::string s(text);
  // Any text containing a colon counts as an address, with no further parsing.
  if (s.find(':') != std::string::npos) return true;
  return inet_addr(s.c_str()) != INADDR_NONE;
}

// Wide text is converted to ANSI and then checked by IsIpAddressA.
bool IsIpAddressW(const std::wstring& text) {
  if (text.empty()) return false;
  return IsIpAddressA(WideToAnsiString(std::wstring_view(text)).c_str());
}
