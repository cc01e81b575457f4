// CSocketEx: an IPv4 socket handle with the few operations the DNS transports
// need (bind to any, 3-second time-outs, connect by host text, receive).
//
// The object owns its descriptor (-1 when closed) and closes it on
// destruction. Failures are recorded as an errno value in lastError.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

// Fills `address` with host:port; a dotted-decimal host is used as is, any
// other is looked up (first IPv4 address). False with errno = EINVAL when the
// host cannot be converted or found.
bool ResolveSocketAddress(sockaddr_in& address, const std::wstring& host, unsigned short port);

class CSocketEx {
public:
    CSocketEx() = default;
    virtual ~CSocketEx() { Close(); }
    CSocketEx(const CSocketEx&) = delete;
    CSocketEx& operator=(const CSocketEx&) = delete;

    bool BindAny();
    void SetTimeouts();  // SO_RCVTIMEO and SO_SNDTIMEO of kTimeoutMs
    bool Connect(const std::wstring& host, unsigned short port);
    // -1 without a socket or on failure, else the byte count.
    long RecvFrom(void* buffer, size_t size);
    void Close();

    int Socket() const { return socket_; }

    static constexpr int kTimeoutMs = 3000;

protected:
    int socket_ = -1;
    int lastError_ = 0;
    sockaddr_in connected_{};
};
