/*
 * Converts between Ipv4Address and text with inet_pton and inet_ntop. The std::string and
 * std::wstring overloads check and narrow their input, then hand it to the const char* overload.
 */
#include "netcontrol/Ipv4Address.h"

#include <arpa/inet.h>

std::optional<Ipv4Address> Ipv4Address::Parse(const char* text) {
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return std::nullopt;
    return FromNetworkOrder(a.s_addr);
}

std::optional<Ipv4Address> Ipv4Address::Parse(const std::string& text) {
    // An embedded NUL would end the text early for inet_pton.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return Parse(text.c_str());
}

std::optional<Ipv4Address> Ipv4Address::Parse(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        if (c <= 0 || c >= 0x80) return std::nullopt;
        narrow += char(c);
    }
    return Parse(narrow);
}

std::string Ipv4Address::Text() const {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = m_networkOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::wstring Ipv4Address::WideText() const {
    std::string narrow = Text();
    // The text is plain ASCII, so widening each byte keeps the characters.
    return std::wstring(narrow.begin(), narrow.end());
}
