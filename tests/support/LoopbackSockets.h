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
#include <fstream>
#include <random>

namespace loopback {

// 127.0.0.1:port.
inline sockaddr_in Address(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a fresh
// port; addr receives the bound address.
inline int Bind(int type, sockaddr_in& addr) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    addr = Address(0);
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
    sockaddr_in a = Address(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A port that was free a moment ago, for a peer that binds it itself right
// after. It is free for both TCP and UDP (ss-server -u binds both and ends
// when either is taken), and it lies below the kernel's ephemeral range, so
// that no socket the kernel numbers itself (a parallel test's client or UDP
// flow) takes it before the peer binds it. `type` is the peer's own; both
// are checked.
inline uint16_t FreePort(int type) {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    thread_local std::mt19937 pick(std::random_device{}());
    // From 20000: clear of the ports the product searches from.
    std::uniform_int_distribution<int> ports(20000, low > 20001 ? low - 1 : 20001);
    for (;;) {
        uint16_t port = static_cast<uint16_t>(low > 20001 ? ports(pick) : 0);
        sockaddr_in a = Address(port);
        int first = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        bool free = bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
        int other = socket(AF_INET, (type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        free = free && bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(other);
        close(first);
        if (free) return ntohs(a.sin_port);
    }
}

}  // namespace loopback
