/*
 * Maps a node type code to its display names by a linear scan of a table that ends at its -1 row.
 * For an unknown code each lookup returns a fixed fallback string rather than null.
 */
#include "node/ProxyTypes.h"

const ProxyTypeRow g_proxyTypes[] = {
    {kNodeHttp, "HTTP", "HTTP", L"HTTP", L"HTTP"},
    {kNodeSocks4, "SOCKS 4/4a", "S4", L"SOCKS 4/4a", L"SOCKS 4/4a"},
    {kNodeSocks5, "SOCKS 5", "S5", L"SOCKS 5", L"SOCKS 5"},
    {kNodeShadowsocks, "SR", "SR", L"SHADOWSOCKS", L"SR"},
    {-1, nullptr, nullptr, nullptr, nullptr},
};

static const ProxyTypeRow* FindRow(int32_t type) {
    // The scan stops at the sentinel, so a type of -1 is never found.
    for (const ProxyTypeRow* row = g_proxyTypes; row->type != -1; ++row)
        if (row->type == type) return row;
    return nullptr;
}

const wchar_t* GetProxyTypeNameW(int32_t type) {
    const ProxyTypeRow* row = FindRow(type);
    return row ? row->longNameW : L"Unkown Type";
}

const char* GetProxyTypeNameA(int32_t type, int shortCode) {
    const ProxyTypeRow* row = FindRow(type);
    if (!row) return "N/A";
    return shortCode ? row->shortCode : row->longName;
}
