/*
 * Carries a DNS query over UDP to a relay and strips the relay's address header from the reply.
 * Connect resolves the DNS server into serverAddress_ and connects the socket to the relay. Send
 * prefixes the query with a header naming that server, built by the virtual BuildHeader, and Recv
 * removes the header with ReplyHeaderLength and CopyPayload. CSSRProxySocketClient uses a shorter
 * header and passes each datagram through the node stages, sealing outgoing and opening incoming
 * datagrams, with plain_ and sealed_ as scratch buffers. Connect must run before Send, since the
 * header is built from serverAddress_.
 */
#include "relay/dns/ProxySocketClient.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/Socks5Codec.h"
#include "relay/NodeStages.h"

namespace {

constexpr size_t kWorkBuffer = 131120;

// Header length of a decoded reply by its address type at `atyp`, 0 for an
// unknown type. `base` is what precedes the address type. The server asked
// is always an IPv4 address, and a reply typed as a name is measured as one
// too: it carries the address it was sent to.
size_t ReplyHeaderLength(uint8_t atyp, size_t base)
{
    size_t address =
        socks5::AddressLength(atyp == socks5::kAtypDomain ? socks5::kAtypIPv4 : atyp, 0);
    // An unknown type gives 0, which CopyPayload treats as no payload.
    return address == 0 ? 0 : base + address;
}

size_t CopyPayload(const uint8_t* data, size_t n, size_t header, uint8_t* out, size_t size)
{
    // A zero header length or a datagram no longer than its header gives no payload.
    if (header == 0 || n <= header) return 0;
    size_t len = n - header;
    // A payload larger than the caller's room is cut to size.
    if (len > size) len = size;
    std::memcpy(out, data + header, len);
    return len;
}

}  // namespace

CProxySocketClient::CProxySocketClient(const std::wstring& relayHost, unsigned short relayPort,
                                       const std::wstring& dnsServerHost)
    : relayHost_(relayHost.substr(0, kMaxHostChars)),
      relayPort_(relayPort),
      serverHost_(dnsServerHost.substr(0, kMaxHostChars))
{
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        lastError_ = errno;
        socket_ = -1;
        return;
    }
    // A bind failure closes the socket, so later Send and Recv see -1 and fail.
    if (!BindAny()) {
        Close();
        return;
    }
    SetTimeouts();
}

bool CProxySocketClient::Connect()
{
    // serverAddress_ is filled here, before the relay connection, and every header carries this
    // address.
    if (!ResolveSocketAddress(serverAddress_, serverHost_, serverPort_)) {
        lastError_ = errno;
        return false;
    }
    return ConnectTo(relayHost_, relayPort_);
}

bool CProxySocketClient::ConnectTo(const std::wstring& host, unsigned short port)
{
    return CSocketEx::Connect(host, port);
}

size_t CProxySocketClient::BuildHeader(uint8_t* out, size_t size)
{
    // Ten bytes are the three reserved and fragment bytes plus the seven that the subclass's own
    // check reserves for the address part.
    if (size < 10) return 0;
    // RSV RSV FRAG, then the address part.
    out[0] = out[1] = out[2] = 0;
    return 3 + socks5::PutIPv4(out + 3, &serverAddress_.sin_addr, &serverAddress_.sin_port);
}

std::vector<uint8_t> CProxySocketClient::Wrap(const uint8_t* data, size_t length)
{
    uint8_t head[32];
    size_t h = BuildHeader(head, sizeof head);
    // When BuildHeader returns 0, the datagram carries the data without a header.
    std::vector<uint8_t> out(head, head + h);
    out.insert(out.end(), data, data + length);
    return out;
}

bool CProxySocketClient::Send(const uint8_t* data, size_t length)
{
    if (socket_ == -1) return false;
    std::vector<uint8_t> d = Wrap(data, length);
    ssize_t n = ::send(socket_, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0) lastError_ = errno;
    // A short send counts as failure just as an error does; MSG_NOSIGNAL keeps a send error from
    // raising SIGPIPE.
    return n == ssize_t(d.size());
}

size_t CProxySocketClient::Recv(uint8_t* buffer, size_t size)
{
    if (socket_ == -1) return 0;
    std::vector<uint8_t> in(size);
    ssize_t n = ::recv(socket_, in.data(), size, 0);
    if (n < 0) {
        lastError_ = errno;
        return 0;
    }
    // Byte 3 is the address type after RSV RSV FRAG, so a datagram of under four bytes cannot be
    // read.
    if (n < 4) return 0;
    return CopyPayload(in.data(), size_t(n), ReplyHeaderLength(in[3], 3), buffer, size);
}

CSSRProxySocketClient::CSSRProxySocketClient(const std::wstring& relayHost,
                                             unsigned short relayPort,
                                             const std::wstring& dnsServerHost, CNodeStages* stages)
    : CSSProxySocketClient(relayHost, relayPort, dnsServerHost), stages_(stages)
{
}

size_t CSSRProxySocketClient::BuildHeader(uint8_t* out, size_t size)
{
    // There are no reserved or fragment bytes here: the datagram starts with the address part.
    if (size < 7) return 0;
    return socks5::PutIPv4(out, &serverAddress_.sin_addr, &serverAddress_.sin_port);
}

std::vector<uint8_t> CSSRProxySocketClient::Wrap(const uint8_t* data, size_t length)
{
    // The base Wrap calls BuildHeader virtually, so this override's shorter header is used.
    return CProxySocketClient::Wrap(data, length);
}

bool CSSRProxySocketClient::Send(const uint8_t* data, size_t length)
{
    if (socket_ == -1 || !stages_) return false;
    std::vector<uint8_t> d = Wrap(data, length);
    plain_.assign(d.data(), d.size());
    if (!stages_->SealDatagram(plain_, sealed_)) return false;
    ssize_t n = ::send(socket_, sealed_.data(), sealed_.size(), MSG_NOSIGNAL);
    if (n < 0) lastError_ = errno;
    // Unlike the base, any positive byte count counts as sent.
    return n > 0;
}

size_t CSSRProxySocketClient::Recv(uint8_t* buffer, size_t size)
{
    if (socket_ == -1 || !stages_) return 0;
    std::vector<uint8_t> work(kWorkBuffer);
    // The receive length is the smaller of size and kWorkBuffer.
    ssize_t n = ::recv(socket_, work.data(), size < kWorkBuffer ? size : kWorkBuffer, 0);
    if (n <= 0) {
        if (n < 0) lastError_ = errno;
        return 0;
    }
    if (!stages_->OpenDatagram(work.data(), int(n), plain_)) return 0;
    if (plain_.size() < 1) return 0;
    // After opening, byte 0 is the address type, so the header base is 0.
    return CopyPayload(plain_.data(), plain_.size(), ReplyHeaderLength(plain_[0], 0), buffer, size);
}
