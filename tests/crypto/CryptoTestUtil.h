/*
 * Hex conversion, byte copies, a counting random source and a one-call round trip, shared by the
 * cipher tests.
 */
#pragma once
// Small helpers shared by the cipher tests.

#include <cstdint>
#include <string>
#include <vector>

#include "relay/ciphers/ByteBuffer.h"
#include "relay/ciphers/Cryptor.h"

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads two digits at a time; a trailing odd digit is dropped, and a non-hex pair makes
    // std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

inline std::string ToHex(const ByteBuffer& b) { return ToHex(b.data(), b.size()); }

inline std::vector<uint8_t> Bytes(const ByteBuffer& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Random source whose every request is filled with 0, 1, 2, ...
inline void CountingSource(uint8_t* out, size_t n, void*) {
    // Each request restarts at 0 and wraps after 255, so results do not depend on how many bytes
    // were drawn before.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
}

// Encrypts with sender and decrypts with receiver in one call each.
inline std::vector<uint8_t> RoundTrip(CCryptor& sender, CCryptor& receiver, const std::vector<uint8_t>& plain,
                                      bool udp = false) {
    ByteBuffer wire, back;
    int need_more = 0;
    // A failed Encrypt or Decrypt gives an empty vector, which compares unequal to any non-empty
    // plaintext.
    if (!sender.Encrypt(plain.data(), static_cast<int>(plain.size()), wire, udp)) return {};
    if (!receiver.Decrypt(wire.data(), static_cast<int>(wire.size()), back, need_more, udp)) return {};
    return Bytes(back);
}
