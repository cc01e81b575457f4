#include "relay/SSCLient.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "catalogue/node/NodeInfo.h"
#include "relay/HostCache.h"

namespace {
constexpr int kHeaderTimeout = 15;
}

CSSCLient::CSSCLient(int localSocket, const char* user, const char* password)
    : CSocksClient(localSocket, user, password) {}

CSSCLient::~CSSCLient() = default;

int CSSCLient::BuildAddressHeader(uint8_t* out) const {
    const uint16_t port = htons(m_destPort);
    if (m_addressType == 1) {
        in_addr ip{};
        if (inet_pton(AF_INET, m_destHost.c_str(), &ip) != 1) return 0;
        out[0] = 1;
        std::memcpy(out + 1, &ip, 4);
        std::memcpy(out + 5, &port, 2);
        return 7;
    }
    if (m_addressType == 3) {
        if (m_destHost.empty() || m_destHost.size() > 255) return 0;
        const size_t n = m_destHost.size();
        out[0] = 3;
        out[1] = static_cast<uint8_t>(n);
        std::memcpy(out + 2, m_destHost.data(), n);
        std::memcpy(out + 2 + n, &port, 2);
        return static_cast<int>(n + 4);
    }
    return 0;
}

int CSSCLient::SendAddressHeader() {
    if (m_upstreamSocket == -1) return 0;
    uint8_t header[4 + 255];
    const int n = BuildAddressHeader(header);
    if (n == 0) return 0;
    return SendToServer(m_upstreamSocket, header, n, kHeaderTimeout) > 0 ? 1 : 0;
}

int CSSCLient::PrependUdpHeader(uint8_t* buffer, int length, bool udpgwLayout) {
    if (!buffer || length < 0) return 0;
    const int shift = udpgwLayout ? 4 : 3;
    std::memmove(buffer + shift, buffer, static_cast<size_t>(length));
    std::memset(buffer, 0, static_cast<size_t>(shift));
    return 1;
}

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
        SendSocks5Reply(ok ? 0 : 1, addr, port);
    return ok ? 1 : 0;
}

int CSSCLient::HandleUdpAssociate() {
    // The association serves only this machine's client: the socket is bound
    // to loopback and only the TCP client's host may send through it.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u < 0) return SendSocks5Reply(1, 0, 0), 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof m_localClient;
    if (bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getpeername(m_localSocket, reinterpret_cast<sockaddr*>(&m_localClient), &len) != 0) {
        close(u);
        return SendSocks5Reply(1, 0, 0), 0;
    }
    sockaddr_in nodeAddr{};
    if (!ConnectServer(true, false, &nodeAddr)) {
        close(u);
        return 0;
    }
    m_nodeUdpAddr = nodeAddr;
    len = sizeof local;
    getsockname(u, reinterpret_cast<sockaddr*>(&local), &len);
    m_udpSocket = u;
    if (!SendSocks5Reply(0, local.sin_addr.s_addr, local.sin_port)) return 0;
    return OnUdpAssociated();
}

int CSSCLient::Relay() {
    if (m_command == 3) return RelayUdpAssociate();
    if (m_udpgw) return RunMainLoop();
    return RelayTcp();
}
