// Proxy links as a user pastes them (or a subscription lists them): any
// bytes through the link parser, and the decoded ssr body parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalogue/ProxyLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    delete ParseProxyLink(text);
    for (const char* scheme : {"ss://", "ssr://", "vrel://"}) delete ParseProxyLink(scheme + text);
    std::string host, protocol, method, obfs, password, obfsParam, protocolParam, remarks, group;
    uint16_t port = 0, udpPort = 0;
    uint8_t udpOverTcp = 0;
    ParseSSRBody(text, host, port, protocol, method, obfs, password, obfsParam, protocolParam, remarks, group,
                 udpPort, udpOverTcp);
    return 0;
}
