#pragma once
// The engine's side of a udpgw connection for the loop tests: a socket pair
// whose one end a CS45CLient holds as its local socket, frame builders and
// a frame reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/udpgw/udpgw_proto.h"

namespace udpgw_test {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t flags = 0;
    uint16_t conid = 0;  // host order
    Bytes address;       // 4 or 16 bytes
    uint16_t port = 0;   // host order
    std::string payload;
};

inline Bytes MakeFrame(uint8_t flags, uint16_t conid, const char* ip, uint16_t port,
                       const std::string& payload) {
    Bytes addr((flags & UDPGW_CLIENT_FLAG_IPV6) ? 16 : 4);
    inet_pton((flags & UDPGW_CLIENT_FLAG_IPV6) ? AF_INET6 : AF_INET, ip, addr.data());
    Bytes f = {0, 0, flags, uint8_t(conid), uint8_t(conid >> 8)};
    f.insert(f.end(), addr.begin(), addr.end());
    Bytes tail = {uint8_t(port >> 8), uint8_t(port)};
    tail.insert(tail.end(), payload.begin(), payload.end());
    f.insert(f.end(), tail.begin(), tail.end());
    bo_write_le16(f.data(), uint16_t(f.size() - 2));
    return f;
}

inline bool ReadExact(int fd, uint8_t* p, size_t n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// The engine's end of the local connection.
struct EngineSide {
    int fds[2] = {-1, -1};
    EngineSide() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~EngineSide() { Close(); }
    int LoopEnd() const { return fds[0]; }  // handed to the client, which closes it
    void Close() {
        if (fds[1] != -1) close(fds[1]);
        fds[1] = -1;
    }
    void Send(const Bytes& b) { send(fds[1], b.data(), b.size(), MSG_NOSIGNAL); }
    // True when bytes (or the end) wait to be read within ms.
    bool Readable(int ms) {
        pollfd p{fds[1], POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    bool Read(Frame& f, int ms = 5000) {
        uint8_t len[2];
        if (!ReadExact(fds[1], len, 2, ms)) return false;
        Bytes body(bo_read_le16(len));
        if (!ReadExact(fds[1], body.data(), body.size(), ms) || body.size() < 3) return false;
        f.flags = body[0];
        f.conid = uint16_t(body[1] | body[2] << 8);
        size_t alen = (f.flags & UDPGW_CLIENT_FLAG_IPV6) ? 16 : 4;
        if (body.size() < 3 + alen + 2) return false;
        f.address.assign(body.begin() + 3, body.begin() + 3 + long(alen));
        f.port = uint16_t(body[3 + alen] << 8 | body[4 + alen]);
        f.payload.assign(body.begin() + 5 + long(alen), body.end());
        return true;
    }
};

// "payload|port" from the echo: the port part.
inline int EchoPort(const Frame& f) {
    auto bar = f.payload.rfind('|');
    return bar == std::string::npos ? -1 : std::stoi(f.payload.substr(bar + 1));
}

inline int CountOpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

}  // namespace udpgw_test
