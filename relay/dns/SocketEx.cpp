/*
 * Wraps a POSIX IPv4 socket descriptor with the steps the relay clients use: bind to any local
 * address, set send and receive time-outs, connect by host text and receive. ResolveSocketAddress
 * turns host text into an address, trying the literal IPv4 form before a lookup. Failures store
 * errno in lastError_, and Connect closes the socket when it fails.
 */
#include "relay/dns/SocketEx.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/TextHelpers.h"
#include "platform/network/ResolveIPv4.h"

bool ResolveSocketAddress(sockaddr_in& address, const std::wstring& host, unsigned short port)
{
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The port is converted to network byte order here, so callers pass it in host order.
    address.sin_port = htons(port);
    std::string text = WideToAnsiString(std::wstring_view(host));
    if (text.empty()) {
        errno = EINVAL;
        return false;
    }
    // A literal dotted address skips the lookup.
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) == 1) return true;
    if (!platform::ResolveIPv4(text.c_str(), &address.sin_addr)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool CSocketEx::BindAny()
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // A zero address and port bind to any local address and let the system pick the port.
    if (bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

void CSocketEx::SetTimeouts()
{
    // 3000 ms becomes 3 seconds and 0 microseconds.
    timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void CSocketEx::Close()
{
    // A second Close does nothing, because the descriptor is already -1.
    if (socket_ != -1) {
        ::close(socket_);
        socket_ = -1;
    }
}

bool CSocketEx::Connect(const std::wstring& host, unsigned short port)
{
    sockaddr_in addr;
    bool ok = ResolveSocketAddress(addr, host, port);
    if (ok && ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        connected_ = addr;
        int one = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SetTimeouts();
        return true;
    }
    // A resolve failure sets errno but does not update lastError_.
    if (ok) lastError_ = errno;
    Close();
    return false;
}

long CSocketEx::RecvFrom(void* buffer, size_t size)
{
    if (socket_ == -1) return -1;
    ssize_t n = ::recvfrom(socket_, buffer, size, 0, nullptr, nullptr);
    if (n < 0) lastError_ = errno;
    return n;
}
