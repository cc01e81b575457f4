// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line
// breaks) over narrow strings that may hold any byte values.
//
// The decoder is lenient and never fails: it stops at the first "=" or the
// first character outside the alphabet (space, CR, LF, "-", "_", bytes above
// 0x7F) and keeps what it decoded; a final group of two or three characters
// gives one or two bytes, a single leftover character nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string Base64Encode(const void* bytes, size_t length);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }
std::string Base64Decode(std::string_view text);
// "-" read as "+", "_" as "/"; padding optional.
std::string Base64UrlDecode(std::string_view text);
