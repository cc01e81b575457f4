// The SOCKS5 wire format (RFC 1928): requests, replies and the address part
// they share (ATYP, address, port), which is also the head of a SOCKS5 UDP
// datagram and of a Shadowsocks payload. The engine's SOCKS client, the
// relay's upstream client and its own replies, the HTTP front and the proxy
// DNS client all build and measure these bytes here; each keeps its own
// error handling.
//
// Addresses and ports are copied as given: the caller hands them over in
// network order. Writers return the bytes written and need room for
// kMaxMessage (a request or reply) or kMaxAddress (an address part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace socks5 {

constexpr uint8_t kVersion = 5;

constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPassword = 2;
constexpr uint8_t kMethodRefused = 0xFF;

constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdBind = 2;
constexpr uint8_t kCmdUdpAssociate = 3;

constexpr uint8_t kReplySucceeded = 0;
constexpr uint8_t kReplyGeneralFailure = 1;
constexpr uint8_t kReplyCommandNotSupported = 7;
constexpr uint8_t kReplyAddressTypeNotSupported = 8;

constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// A UDP datagram: RSV RSV FRAG, then the address part and the payload.
constexpr size_t kUdpHeadLength = 3;
constexpr size_t kUdpFragOffset = 2;

// VER CMD/REP RSV, then the address part.
constexpr size_t kHeadLength = 3;
constexpr size_t kMaxAddress = 1 + 1 + 255 + 2;
constexpr size_t kMaxMessage = kHeadLength + kMaxAddress;
// The shortest reply (an IPv4 one) is this long, so a reader may always
// take this many bytes before it knows the length of the rest.
constexpr size_t kMinMessage = kHeadLength + 1 + 4 + 2;
static_assert(kMaxMessage == 262);
static_assert(kMinMessage == 10);

inline size_t PutIPv4(uint8_t* out, const void* address4, const void* port2) {
    out[0] = kAtypIPv4;
    std::memcpy(out + 1, address4, 4);
    std::memcpy(out + 5, port2, 2);
    return 7;
}

inline size_t PutIPv6(uint8_t* out, const void* address16, const void* port2) {
    out[0] = kAtypIPv6;
    std::memcpy(out + 1, address16, 16);
    std::memcpy(out + 17, port2, 2);
    return 19;
}

// 0 (nothing written) for an empty name or one longer than 255 bytes: the
// length is one byte and a cut name would reach another host.
inline size_t PutDomain(uint8_t* out, std::string_view host, const void* port2) {
    if (host.empty() || host.size() > 255) return 0;
    out[0] = kAtypDomain;
    out[1] = static_cast<uint8_t>(host.size());
    std::memcpy(out + 2, host.data(), host.size());
    std::memcpy(out + 2 + host.size(), port2, 2);
    return 2 + host.size() + 2;
}

// VER, the command (request) or reply code, RSV.
inline size_t PutHead(uint8_t* out, uint8_t code) {
    out[0] = kVersion;
    out[1] = code;
    out[2] = 0;
    return kHeadLength;
}

// Bytes of an address part from its type and, for a name, its length byte
// (the byte after the type); 0 for an unknown type.
inline size_t AddressLength(uint8_t atyp, uint8_t nameLength) {
    switch (atyp) {
        case kAtypIPv4:
            return 1 + 4 + 2;
        case kAtypIPv6:
            return 1 + 16 + 2;
        case kAtypDomain:
            return 1 + 1 + size_t(nameLength) + 2;
        default:
            return 0;
    }
}

// Bytes of a whole request or reply from its first five (kMinMessage are
// always there to read); 0 for an unknown address type.
inline size_t MessageLength(const uint8_t* firstFive) {
    size_t address = AddressLength(firstFive[3], firstFive[4]);
    return address == 0 ? 0 : kHeadLength + address;
}

// The username/password exchange (RFC 1929): VER ULEN UNAME PLEN PASSWD,
// answered by VER STATUS.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kAuthSucceeded = 0;
constexpr uint8_t kAuthFailed = 1;
constexpr size_t kMaxAuthField = 255;
constexpr size_t kMaxAuthRequest = 1 + 1 + kMaxAuthField + 1 + kMaxAuthField;
constexpr size_t kAuthReplyLength = 2;

// 0 (nothing written) when a field is longer than 255 bytes: its length is
// one byte, and a cut name or password would only be refused.
inline size_t PutUserPassword(uint8_t* out, std::string_view user, std::string_view password) {
    if (user.size() > kMaxAuthField || password.size() > kMaxAuthField) return 0;
    size_t n = 0;
    out[n++] = kAuthVersion;
    out[n++] = static_cast<uint8_t>(user.size());
    std::memcpy(out + n, user.data(), user.size());
    n += user.size();
    out[n++] = static_cast<uint8_t>(password.size());
    std::memcpy(out + n, password.data(), password.size());
    return n + password.size();
}

// True for a reply that grants access.
inline bool UserPasswordAccepted(const uint8_t* reply) {
    return reply[0] == kAuthVersion && reply[1] == kAuthSucceeded;
}

}  // namespace socks5
