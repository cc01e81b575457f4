/*
 * Encodes bytes as standard base64 and decodes it back leniently, both through the one alphabet
 * string and a 256-entry reverse table built from it at compile time. Encoding turns each 3 input
 * bytes into 4 characters and pads the tail with "="; decoding packs 6 bits per character into a
 * group, emits 3 bytes per 4 characters, and turns a final part-group into what whole bytes it
 * holds. The URL-safe decoder shares the same loop with a per-character mapping.
 */
#include "foundation/Base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
    // All entries start at -1, so "=", whitespace and every byte outside the alphabet stop the
    // decoder; the alphabet's characters then get their index 0 to 63.
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

std::string DecodeWith(std::string_view text, bool urlSafe) {
    std::string out;
    // Room for 3 bytes per 4 characters, plus up to 2 for a final part-group.
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int pending = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // The mapping comes before the table lookup; without it "-" and "_" are foreign characters
        // and end the body, as in the standard decoder.
        if (urlSafe) {
            if (c == '-')
                c = '+';
            else if (c == '_')
                c = '/';
        }
        int v = kDecode[c];
        if (v < 0) break;  // "=" and every foreign character end the body
        // Each character adds 6 bits; after four the low 24 bits of group hold three whole bytes.
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++pending == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            pending = 0;
        }
    }
    // Two characters give 12 bits, one whole byte in the top 8: "TQ" is 19 and 16, group 1232, and
    // 1232 >> 4 = 77, an "M".
    if (pending == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (pending == 3) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

}  // namespace

std::string Base64Encode(const void* bytes, size_t length) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    // A null pointer or zero length gives an empty string.
    if (!in || length == 0) return out;
    // Four characters for every started group of three bytes, e.g. 4 bytes give 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t g = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out.push_back(kAlphabet[g >> 18]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(kAlphabet[(g >> 6) & 63]);
        out.push_back(kAlphabet[g & 63]);
    }
    // One byte left fills two characters: "M" (77) gives 19 and 16, "TQ", then "==".
    if (length - i == 1) {
        uint32_t g = uint32_t(in[i]) << 16;
        out.push_back(kAlphabet[g >> 18]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out += "==";
    } else if (length - i == 2) {
        uint32_t g = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out.push_back(kAlphabet[g >> 18]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(kAlphabet[(g >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(std::string_view text) { return DecodeWith(text, false); }

// Mapping while decoding equals replacing first: the body ends at the same
// character, and missing padding is what the lenient decoder accepts anyway.
std::string Base64UrlDecode(std::string_view text) { return DecodeWith(text, true); }
