#pragma once
// Loopback sockets for tests and benchmarks: bound to 127.0.0.1 on a port
// the kernel picks, so parallel runs never collide. Every socket is
// close-on-exec, so the peers the tests start as child processes do not
// inherit it. The caller owns and closes every descriptor returned.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a fresh
// port; addr receives the bound address.
inline int Bind(int type, sockaddr_in& addr) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return s;
}

// A listening TCP socket; port receives its port.
inline int Listen(uint16_t& port, int backlog = 16) {
    sockaddr_in a;
    int s = Bind(SOCK_STREAM, a);
    listen(s, backlog);
    port = ntohs(a.sin_port);
    return s;
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A port of type that was free a moment ago (for a peer that binds it
// itself right after).
inline uint16_t FreePort(int type) {
    sockaddr_in a;
    int s = Bind(type, a);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace loopback
