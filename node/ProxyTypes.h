#pragma once
// The proxy-type table: node type codes and their display names.
#include <cstdint>

// A node's type code (CNodeInfo::type); the values are stored and passed on
// as plain integers, so the enum keeps them fixed.
enum NodeType : int32_t {
    kNodeHttp = 3,
    kNodeSocks4 = 4,
    kNodeSocks5 = 5,
    kNodeShadowsocks = 6,  // plain Shadowsocks is protocol "origin", obfs "plain"
};

struct ProxyTypeRow {
    int32_t type;  // -1 ends the table
    const char* longName;
    const char* shortCode;
    const wchar_t* longNameW;
    const wchar_t* shortNameW;  // carried, never looked up
};

extern const ProxyTypeRow g_proxyTypes[];

// Wide long name of a type; "Unkown Type" for a type the table does not hold.
const wchar_t* GetProxyTypeNameW(int32_t type);
// Narrow short code when shortCode is non-zero, else the long name; "N/A"
// for an unknown type.
const char* GetProxyTypeNameA(int32_t type, int shortCode);
