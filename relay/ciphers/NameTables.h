#pragma once
// The names a Shadowsocks or ShadowsocksR node may carry: cipher methods,
// SSR protocols and SSR obfuscations, in the fixed order of the selection
// lists (the indexes are what the lookups return), plus small checks on host
// texts. Tables are constant; any thread may call anything here. All name
// comparisons ignore ASCII letter case; an empty name is never found.

#include <cstdint>
#include <string>
#include <vector>

struct NameFlagEntry {
  std::string name;
  int32_t takes_parameter;  // 1 when the plug-in reads a parameter text
};

// 22 entries: 21 names and an empty end mark.
extern const char* const CipherNameTable[22];
// 7 entries each: 6 rows and an {empty, 0} end mark.
extern const NameFlagEntry ProtocolNameTable[7];
extern const NameFlagEntry ObfsNameTable[7];

bool IsCipherName(const std::string& name);
bool IsProtocolName(const std::string& name);
bool IsObfsName(const std::string& name);
int32_t IndexOfCipherName(const std::string& name);
int32_t IndexOfProtocolName(const std::string& name);
int32_t IndexOfObfsName(const std::string& name);

// Append the table (end mark excluded); return the list's size afterwards.
int CopyCipherTable(std::vector<std::string>& list);
int CopyProtocolTable(std::vector<NameFlagEntry>& list);
int CopyObfsTable(std::vector<NameFlagEntry>& list);

// A dotted IPv4 literal whose first octet is 127; names are not resolved.
bool IsLoopbackHost(const std::wstring& host);
bool IsLoopbackInAddr(uint32_t address_network_order);
// True for a text with ":" (an IPv6 literal) or one inet_addr accepts
// (255.255.255.255 is inet_addr's error value and so is refused).
bool IsIpAddressW(const std::wstring& text);
bool IsIpAddressA(const char* text);
