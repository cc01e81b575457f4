// The HTTP proxy front's request head: finding its end, parsing it, and
// turning a proxy request into the SOCKS5 CONNECT for the relay and, for a
// plain http request, the head to send on in origin form.
//
// Pure functions over byte ranges; nothing here touches a socket. Input is
// from outside: every field is checked and a bad head is refused, never read
// past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequestHead {
    std::string method;
    std::string target;
    std::string version;                                       // "HTTP/1.0" or "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
};

// Length of the head (through the empty line, CRLF or bare LF endings) at the
// start of data; 0 while the empty line has not arrived. The search starts at
// `from` (bytes before it were searched already), so that a head arriving in
// small pieces is scanned once.
size_t FindHeadEnd(const char* data, size_t size, size_t from = 0);

// Parses a complete head; false for a malformed one.
bool ParseRequestHead(std::string_view head, HttpRequestHead* out);

struct ProxyTarget {
    bool tunnel = false;  // CONNECT: bytes both ways after "200"
    std::string host;     // name or address, without brackets
    uint16_t port = 0;
    std::string path;       // origin form of an http request ("/..." )
    std::string authority;  // host[:port] as the request named it
};

// What the request asks of the proxy: 0 when it can be carried out, else the
// status to answer (400 malformed or origin form, 501 another scheme).
int ResolveProxyTarget(const HttpRequestHead& head, ProxyTarget* target);

// The head to send to the origin server: request line in origin form, Host
// from the request's authority, hop-by-hop headers (and those that
// Connection names) dropped, "Connection: close" added.
std::string BuildOriginHead(const HttpRequestHead& head, const ProxyTarget& target);

// SOCKS5 greeting (no authentication) followed by the CONNECT request for
// host:port: names as domain type, IPv4 and IPv6 literals as addresses.
// Empty when the name does not fit (longer than 255 bytes).
std::vector<uint8_t> BuildSocks5Connect(const std::string& host, uint16_t port);

// "HTTP/1.1 <status> <reason>" with a short plain-text body, for the
// front's own answers.
std::string BuildStatusResponse(int status);
