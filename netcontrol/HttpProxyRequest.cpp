/*
 * Turns the bytes of a proxy request into what the front sends on, as pure functions over strings
 * with no sockets or shared state. FindHeadEnd finds where the head stops. ParseRequestHead checks
 * it strictly into method, target, version and headers. ResolveProxyTarget turns the target into a
 * host, port, authority and path, or into an HTTP status code. Then BuildSocks5Connect makes the
 * relay's greeting and CONNECT, BuildOriginHead rewrites a forwarded head, and BuildStatusResponse
 * makes the front's own answers.
 */
#include "netcontrol/HttpProxyRequest.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/Socks5Codec.h"

namespace {

// Token characters of HTTP field names and methods; a char arriving as a byte of 0x80 or above
// fails every test.
bool IsTchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
    // The check for 0 comes first because strchr also finds a string's terminating NUL, which
    // would let a 0 byte pass.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != 0 && IsTchar(c); });
}

// ASCII only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trims only spaces and tabs, the whitespace HTTP allows around field values.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Letters, digits, '-', '.' and '_' only; percent-encoding and non-ASCII names are refused.
bool IsHostChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
}

bool ParsePort(std::string_view text, uint16_t* port) {
    // Five digits at most, so v cannot overflow before the range check. "65536" and "0" are
    // refused; "080" gives 80.
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// host[:port] or [v6][:port]; defaultPort 0 makes the port mandatory.
bool ParseAuthority(std::string_view a, uint16_t defaultPort, ProxyTarget* t) {
    if (a.empty()) return false;
    std::string_view portText;
    bool hasPort = false;
    // A bracketed host is stored without brackets and must be a valid IPv6 literal; "[::1]x" is
    // refused.
    if (a.front() == '[') {
        size_t close = a.find(']');
        if (close == std::string_view::npos) return false;
        t->host = std::string(a.substr(1, close - 1));
        in6_addr v6{};
        if (inet_pton(AF_INET6, t->host.c_str(), &v6) != 1) return false;
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        // The first colon splits host from port, so an unbracketed "::1" leaves an empty host and
        // is refused.
        size_t colon = a.find(':');
        std::string_view host = a.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = a.substr(colon + 1);
        }
        if (host.empty() || host.size() > 255 || !std::all_of(host.begin(), host.end(), IsHostChar))
            return false;
        t->host = std::string(host);
    }
    // A colon with nothing after it ("host:") reaches ParsePort with empty text and fails.
    if (hasPort) return ParsePort(portText, &t->port);
    if (defaultPort == 0) return false;
    t->port = defaultPort;
    return true;
}

// Expects a name already lowercased.
bool IsHopByHop(const std::string& lowerName) {
    static const char* const kNames[] = {
        "connection",          "keep-alive", "proxy-connection", "proxy-authenticate",
        "proxy-authorization", "te",         "trailer",          "upgrade"};
    for (const char* n : kNames)
        if (lowerName == n) return true;
    return false;
}

}  // namespace

// Accepts LF LF or LF CR LF as the blank line and returns the index just past it, or 0 when none
// is found. For "GET / HTTP/1.1\r\n\r\n" (18 bytes), the LF at 15 is followed by CR at 16 and LF
// at 17, so it returns 18.
size_t FindHeadEnd(const char* data, size_t size, size_t from) {
    for (size_t i = from; i < size; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < size && data[i + 1] == '\n') return i + 2;
        if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool ParseRequestHead(std::string_view head, HttpRequestHead* out) {
    *out = HttpRequestHead();
    bool first = true, ended = false;
    while (!head.empty()) {
        size_t nl = head.find('\n');
        // Every line, the last included, must end in LF.
        if (nl == std::string_view::npos) return false;
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A CR is allowed only just before the LF, and NUL is allowed nowhere.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return false;
        if (first) {
            size_t sp1 = line.find(' ');
            size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            // The request line needs exactly two spaces: "GET  / HTTP/1.1" gives an empty target,
            // and a third space fails.
            if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
                return false;
            std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                             version = line.substr(sp2 + 1);
            if (!IsToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
                return false;
            // The target must be printable ASCII without spaces.
            for (unsigned char c : target)
                if (c <= 0x20 || c >= 0x7F) return false;
            out->method = std::string(method);
            out->target = std::string(target);
            out->version = std::string(version);
            first = false;
            continue;
        }
        if (line.empty()) {
            ended = true;
            break;
        }
        if (line.front() == ' ' || line.front() == '\t')
            return false;  // folded lines are obsolete and ambiguous
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
        std::string_view value = Trim(line.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        // Names keep their case, and repeated headers are kept in order.
        out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // The blank line must be the last thing given, so any bytes passed after it are refused.
    return ended && head.empty();
}

int ResolveProxyTarget(const HttpRequestHead& head, ProxyTarget* target) {
    *target = ProxyTarget();
    if (head.method == "CONNECT") {
        target->tunnel = true;
        target->authority = head.target;
        // CONNECT needs an explicit port (default 0), and its authority is kept as written.
        return ParseAuthority(head.target, 0, target) ? 0 : 400;
    }
    size_t sep = head.target.find("://");
    // The separator must follow at least one character, so scheme[0] below exists.
    if (sep == std::string::npos || sep == 0) return 400;  // origin form, asterisk form or no URL at all
    std::string scheme = Lower(std::string_view(head.target).substr(0, sep));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return 400;
    if (scheme != "http") return 501;
    std::string_view rest = std::string_view(head.target).substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Userinfo ("user@host") is refused, and the port defaults to 80.
    if (authority.find('@') != std::string_view::npos || !ParseAuthority(authority, 80, target)) return 400;
    target->authority = std::string(authority);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find('#'));
    target->path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return 0;
}

std::string BuildOriginHead(const HttpRequestHead& head, const ProxyTarget& target) {
    // Headers that Connection names are hop-by-hop too, but never the ones
    // that frame the body: it is passed on unchanged.
    std::vector<std::string> named;
    // Collects the lowercased tokens of Connection and Proxy-Connection so the headers they name
    // are dropped below. For example, "keep-alive, X-Foo" drops X-Foo.
    for (const auto& [name, value] : head.headers) {
        std::string lower = Lower(name);
        if (lower != "connection" && lower != "proxy-connection") continue;
        std::string_view v = value;
        while (!v.empty()) {
            size_t comma = v.find(',');
            std::string token = Lower(Trim(v.substr(0, comma)));
            if (token != "content-length" && token != "transfer-encoding") named.push_back(token);
            v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        }
    }
    std::string out;
    out.reserve(256 + head.target.size());
    // The request line keeps the client's method and version, and Host is written first from the
    // target's authority.
    out += head.method + " " + target.path + " " + head.version + "\r\nHost: " + target.authority + "\r\n";
    for (const auto& [name, value] : head.headers) {
        std::string lower = Lower(name);
        if (lower == "host" || IsHopByHop(lower) ||
            std::find(named.begin(), named.end(), lower) != named.end())
            continue;
        out += name + ": " + value + "\r\n";
    }
    // Connection: close makes the server end after one answer, which the front's pump needs to
    // finish a forwarded request.
    out += "Connection: close\r\n\r\n";
    return out;
}

std::vector<uint8_t> BuildSocks5Connect(const std::string& host, uint16_t port) {
    // The greeting (one method: none) and the CONNECT, sent in one write.
    std::vector<uint8_t> out(3 + socks5::kMaxMessage);
    out[0] = socks5::kVersion;
    out[1] = 1;
    out[2] = socks5::kMethodNone;
    uint8_t* request = out.data() + 3;
    size_t n = socks5::PutHead(request, socks5::kCmdConnect);
    // The port goes out big-endian: 443 is {0x01, 0xBB}.
    const uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
    in_addr v4{};
    in6_addr v6{};
    // IPv4 literals, then IPv6 literals, are sent as addresses; anything else goes as a domain
    // name.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        n += socks5::PutIPv4(request + n, &v4, portBytes);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        n += socks5::PutIPv6(request + n, v6.s6_addr, portBytes);
    } else {
        size_t written = socks5::PutDomain(request + n, host, portBytes);
        // A domain PutDomain cannot write yields an empty vector, which the caller turns into 400.
        if (written == 0) return {};
        n += written;
    }
    out.resize(3 + n);
    return out;
}

std::string BuildStatusResponse(int status) {
    const char* reason = "Error";
    switch (status) {
        case 400:
            reason = "Bad Request";
            break;
        case 408:
            reason = "Request Timeout";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
    }
    // Unknown statuses keep the reason "Error". The body "400 Bad Request\n" is 16 bytes, so
    // Content-Length is 16.
    std::string body = std::to_string(status) + " " + reason + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}
