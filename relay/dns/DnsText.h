// Name text on the wire is the narrow (UTF-8) encoding, wide in memory. These
// wrap the foundation's conversions for std::string use; a failed conversion
// gives the empty text.
#pragma once

#include <string>

std::wstring DnsAnsiToWide(const std::string& s);
std::string DnsWideToAnsi(const std::wstring& s);
