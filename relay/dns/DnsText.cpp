#include "relay/dns/DnsText.h"

// TODO(foundation text helpers): route through the shared conversions once
// they land; until then names are taken byte-for-byte (ASCII), which is what
// DNS names on the wire are.
std::wstring DnsAnsiToWide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

std::string DnsWideToAnsi(const std::wstring& s)
{
    std::string out;
    out.reserve(s.size());
    for (wchar_t c : s) out.push_back(char(c));
    return out;
}
