#pragma once
// UDP sockets that carry one DNS query through a node's UDP relay:
// CProxySocketClient through a SOCKS5 UDP relay (RFC 1928 request header),
// CSSRProxySocketClient through a Shadowsocks/ShadowsocksR node's UDP port
// (address header, then the node stages' datagram form).
//
// The socket is connected to the relay, so only the relay's datagrams are
// read. The node stages are borrowed from the caller and used only by the
// caller's thread.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/ciphers/ByteBuffer.h"
#include "relay/dns/SocketEx.h"

class CNodeStages;

class CProxySocketClient : public CSocketEx {
public:
    static constexpr size_t kMaxHostChars = 259;
    static constexpr unsigned short kDnsPort = 53;

    // Creates the UDP socket bound to any address with 3 s time-outs; on
    // failure the socket stays -1 and the error is recorded.
    CProxySocketClient(const std::wstring& relayHost, unsigned short relayPort,
                       const std::wstring& dnsServerHost);

    // Resolves the DNS server (port 53), then connects to the relay.
    virtual bool Connect();
    virtual bool ConnectTo(const std::wstring& host, unsigned short port);
    // Writes the datagram header; its length, 0 when it does not fit.
    virtual size_t BuildHeader(uint8_t* out, size_t size);
    // Header + data.
    virtual std::vector<uint8_t> Wrap(const uint8_t* data, size_t length);
    // True when every byte went out.
    virtual bool Send(const uint8_t* data, size_t length);
    // One datagram's payload without its header: its length, or 0.
    virtual size_t Recv(uint8_t* buffer, size_t size);

protected:
    std::wstring relayHost_;
    unsigned short relayPort_;
    std::wstring serverHost_;
    unsigned short serverPort_ = kDnsPort;
    sockaddr_in serverAddress_{};
};

// No behaviour of its own.
class CSSProxySocketClient : public CProxySocketClient {
public:
    using CProxySocketClient::CProxySocketClient;
};

class CSSRProxySocketClient : public CSSProxySocketClient {
public:
    CSSRProxySocketClient(const std::wstring& relayHost, unsigned short relayPort,
                          const std::wstring& dnsServerHost, CNodeStages* stages);

    size_t BuildHeader(uint8_t* out, size_t size) override;
    std::vector<uint8_t> Wrap(const uint8_t* data, size_t length) override;
    bool Send(const uint8_t* data, size_t length) override;
    size_t Recv(uint8_t* buffer, size_t size) override;

private:
    CNodeStages* stages_;
    ByteBuffer plain_;
    ByteBuffer sealed_;
};
