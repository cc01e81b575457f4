/*
 * Shared Shadowsocks-family steps for one local connection. The address header that opens the
 * upstream stream is built from m_addressType, m_destHost and m_destPort and sent through the
 * virtual SendToServer, so a subclass decides how it is sealed. The udpgw answer and the local UDP
 * association both record the node's UDP address in m_nodeUdpAddr for later datagram sends, and
 * both answer the local client with a SOCKS reply. Relay then picks the loop from the command and
 * the udpgw flag.
 */
#include "relay/SSCLient.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "foundation/Socks5Codec.h"
#include "node/NodeInfo.h"
#include "relay/HostCache.h"

namespace {
constexpr int kHeaderTimeout = 15;
}

CSSCLient::CSSCLient(int localSocket, const char* user, const char* password)
    : CSocksClient(localSocket, user, password) {}

CSSCLient::~CSSCLient() = default;

// The port is put into network order once and handed to either encoder. An IPv4 type whose text
// does not parse as a dotted address gives 0, as does any other address type.
int CSSCLient::BuildAddressHeader(uint8_t* out) const {
    const uint16_t port = htons(m_destPort);
    if (m_addressType == socks5::kAtypIPv4) {
        in_addr ip{};
        if (inet_pton(AF_INET, m_destHost.c_str(), &ip) != 1) return 0;
        return static_cast<int>(socks5::PutIPv4(out, &ip, &port));
    }
    if (m_addressType == socks5::kAtypDomain)
        return static_cast<int>(socks5::PutDomain(out, m_destHost, &port));
    return 0;
}

// With no upstream connection nothing is built. The header goes through SendToServer, so an
// override seals it like any other payload.
int CSSCLient::SendAddressHeader() {
    if (m_upstreamSocket == -1) return 0;
    uint8_t header[socks5::kMaxAddress];
    const int n = BuildAddressHeader(header);
    if (n == 0) return 0;
    return SendToServer(m_upstreamSocket, header, n, kHeaderTimeout) > 0 ? 1 : 0;
}

// Example with length 5 and the plain layout: bytes 0-4 move to 3-7 and bytes 0-2 become zero.
// memmove is used because source and target overlap.
int CSSCLient::PrependUdpHeader(uint8_t* buffer, int length, bool udpgwLayout) {
    if (!buffer || length < 0) return 0;
    const int shift = udpgwLayout ? 4 : 3;
    std::memmove(buffer + shift, buffer, static_cast<size_t>(length));
    std::memset(buffer, 0, static_cast<size_t>(shift));
    return 1;
}

// On success the reply carries the local socket's own address and port. Any failure (no node, an
// address that does not resolve, getsockname) sends 0x5C or general failure with a zero address.
int CSSCLient::AnswerUdpgw() {
    sockaddr_in nodeAddr{};
    sockaddr_in self{};
    bool ok = m_node && ResolveSockAddr(nodeAddr, m_connectAddress, m_settings.port);
    if (ok) {
        m_nodeUdpAddr = nodeAddr;
        socklen_t len = sizeof self;
        ok = getsockname(m_localSocket, reinterpret_cast<sockaddr*>(&self), &len) == 0;
    }
    const uint32_t addr = ok ? self.sin_addr.s_addr : 0;
    const uint16_t port = ok ? self.sin_port : 0;
    if (m_version == 4)
        SendSocks4Reply(ok ? 0x5A : 0x5C, addr, port);
    else
        SendSocks5Reply(ok ? socks5::kReplySucceeded : socks5::kReplyGeneralFailure, addr, port);
    return ok ? 1 : 0;
}

int CSSCLient::HandleUdpAssociate() {
    // The association serves only this machine's client: the socket is bound
    // to loopback and only the TCP client's host may send through it.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0) return SendSocks5Reply(socks5::kReplyGeneralFailure, 0, 0), 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof m_localClient;
    // The TCP peer is read now so that later datagrams from other hosts can be dropped.
    if (bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getpeername(m_localSocket, reinterpret_cast<sockaddr*>(&m_localClient), &len) != 0) {
        close(u);
        return SendSocks5Reply(socks5::kReplyGeneralFailure, 0, 0), 0;
    }
    sockaddr_in nodeAddr{};
    if (!ConnectServer(true, false, &nodeAddr)) {
        close(u);
        return 0;
    }
    m_nodeUdpAddr = nodeAddr;
    len = sizeof local;
    // Bind with port 0 lets the system choose, so getsockname reads the chosen port back for the
    // reply.
    getsockname(u, reinterpret_cast<sockaddr*>(&local), &len);
    m_udpSocket = u;
    if (!SendSocks5Reply(socks5::kReplySucceeded, local.sin_addr.s_addr, local.sin_port)) return 0;
    return OnUdpAssociated();
}

// A udpgw connection runs the shared main loop instead of RelayTcp.
int CSSCLient::Relay() {
    if (m_command == socks5::kCmdUdpAssociate) return RelayUdpAssociate();
    if (m_udpgw) return RunMainLoop();
    return RelayTcp();
}
