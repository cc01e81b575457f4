// The HTTP front's head handling on arbitrary bytes: the head's end is
// found in one pass and in pieces alike, and a parsed head goes through
// every step the front takes (target, SOCKS request, origin head).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netcontrol/HttpProxyRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t end = FindHeadEnd(text, size);
    // Scanning as the bytes trickle in finds the same end.
    size_t pieceEnd = 0;
    for (size_t have = 1, scanned = 0; have <= size && pieceEnd == 0; ++have) {
        pieceEnd = FindHeadEnd(text, have, scanned);
        scanned = have > 3 ? have - 3 : 0;
    }
    if (pieceEnd != end) abort();
    if (end == 0) end = size;
    HttpRequestHead head;
    if (!ParseRequestHead(std::string_view(text, end), &head)) return 0;
    ProxyTarget target;
    if (ResolveProxyTarget(head, &target) != 0) return 0;
    if (target.host.empty() || target.port == 0) abort();
    (void)BuildSocks5Connect(target.host, target.port);
    if (!target.tunnel) {
        std::string out = BuildOriginHead(head, target);
        // What goes on must itself be one well-formed head.
        HttpRequestHead again;
        if (FindHeadEnd(out.data(), out.size()) != out.size() || !ParseRequestHead(out, &again)) abort();
    }
    return 0;
}
