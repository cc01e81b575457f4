// Ipv4Address: one IPv4 address (or mask) held in network byte order. A text
// is parsed once where it enters network control and the value travels from
// there to the kernel; texts are made again only for a caller that speaks
// text (the relay, the settings, a rendered command line).
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

class Ipv4Address {
public:
    constexpr Ipv4Address() = default;

    static constexpr Ipv4Address FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return FromHostOrder(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
    }
    static constexpr Ipv4Address FromHostOrder(uint32_t value) {
        return FromNetworkOrder(std::endian::native == std::endian::little ? __builtin_bswap32(value)
                                                                           : value);
    }
    static constexpr Ipv4Address FromNetworkOrder(uint32_t value) {
        Ipv4Address a;
        a.m_networkOrder = value;
        return a;
    }
    // Strict dotted quad (inet_pton: four decimal octets, no leading zeros,
    // nothing around them); nothing for any other text, the empty one too.
    static std::optional<Ipv4Address> Parse(const std::string& text);
    static std::optional<Ipv4Address> Parse(const std::wstring& text);
    static std::optional<Ipv4Address> Parse(const char* text);  // null: nothing

    constexpr uint32_t NetworkOrder() const { return m_networkOrder; }
    constexpr uint32_t HostOrder() const { return FromNetworkOrder(m_networkOrder).SwappedForHost(); }
    constexpr bool IsAny() const { return m_networkOrder == 0; }
    constexpr bool IsLoopback() const { return (HostOrder() >> 24) == 127; }
    // As a mask: the prefix length when contiguous, else -1.
    constexpr int MaskPrefix() const {
        uint32_t m = HostOrder();
        int prefix = std::countl_one(m);
        return prefix == 32 || (m << prefix) == 0 ? prefix : -1;
    }
    static constexpr Ipv4Address MaskOfPrefix(int prefix) {
        return FromHostOrder(prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
    }

    std::string Text() const;
    std::wstring WideText() const;

    friend constexpr auto operator<=>(Ipv4Address, Ipv4Address) = default;

private:
    constexpr uint32_t SwappedForHost() const {
        return std::endian::native == std::endian::little ? __builtin_bswap32(m_networkOrder)
                                                          : m_networkOrder;
    }

    uint32_t m_networkOrder = 0;
};
