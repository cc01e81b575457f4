/*
 * Carries one local SOCKS connection through a Shadowsocks or ShadowsocksR node. PrepareNode
 * builds the stages from m_settings before CSocksClient::Run reads the request. ConnectAndAnswer
 * connects, replies locally and sends the address header as the first sealed payload. Outbound
 * plaintext is sealed from m_plainOut into m_wireOut. Decoded reads gather in m_plainIn and are
 * handed out from m_plainInOffset, so a small caller buffer gets the rest on later calls.
 * Datagrams lose or gain the three-byte SOCKS5 UDP prefix on their way to or from the node, and
 * the loops poll every 200 ms so a stop of the relay is seen.
 */
#include "relay/SSRCLient.h"
#include "platform/text/TerminalText.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Socks5Codec.h"
#include "node/NodeInfo.h"
#include "relay/NodeStages.h"
#include "relay/RelayControl.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/udpgw/SSRTCPUDPMainLoop.h"

namespace {

constexpr int kPollMs = 200;
constexpr int kRelayReadSize = 60507;
constexpr int kUdpBufferSize = 131014;
constexpr int kUdpSendTimeout = 5;
constexpr uint32_t kPluginBufferSize = 65507;

}  // namespace

CSSRCLient::CSSRCLient(int localSocket, const char* user, const char* password)
    : CSSCLient(localSocket, user, password) {}

CSSRCLient::~CSSRCLient() = default;

// Both plug-ins must exist, because ConnectAndAnswer writes head_len into each without a null
// check.
bool CSSRCLient::PrepareNode() {
    if (!m_node) return false;
    m_stages = BuildNodeStages(m_settings);
    return m_stages && Protocol() && Obfs();
}

int CSSRCLient::Run() {
    SetNode(RelayGetCurrentNode());
    if (!PrepareNode()) return 0;
    return CSocksClient::Run();
}

int CSSRCLient::ConnectAndAnswer() {
    uint8_t header[socks5::kMaxAddress];
    const int headLen = BuildAddressHeader(header);
    // The plug-ins learn the address header's length. When the destination cannot be expressed
    // (length 0), they get 30 instead.
    Protocol()->server_info.head_len = headLen ? headLen : 30;
    Obfs()->server_info.head_len = headLen ? headLen : 30;

    if (!ConnectServer(false, true, nullptr)) return 0;
    sockaddr_in self{};
    socklen_t len = sizeof self;
    // The success reply reports the upstream socket's local address and port as getsockname gives
    // them.
    getsockname(m_upstreamSocket, reinterpret_cast<sockaddr*>(&self), &len);
    if (m_version == 4)
        SendSocks4Reply(0x5A, self.sin_addr.s_addr, self.sin_port);
    else
        SendSocks5Reply(socks5::kReplySucceeded, self.sin_addr.s_addr, self.sin_port);
    // The header follows the local reply. Since it goes to the upstream socket, SendToServer seals
    // it through every stage.
    return SendAddressHeader();
}

int CSSRCLient::SealPlainOut() {
    if (!m_stages->SealStream(m_plainOut, m_wireOut)) return -1;
    return static_cast<int>(m_wireOut.size());
}

int CSSRCLient::SendPlainUpstreamTimed(int timeout) {
    const int n = SealPlainOut();
    if (n <= 0) return n;
    // The count is wire bytes, not plaintext. Callers that count traffic therefore count
    // ciphertext with its overhead.
    return Send(m_upstreamSocket, m_wireOut.data(), n, timeout) == n ? n : -1;
}

int CSSRCLient::SendPlainUpstreamWhileRunning() {
    const int n = SealPlainOut();
    if (n <= 0) return n;
    return SendAllWhile(m_upstreamSocket, m_wireOut.data(), n, RelayIsRunning) == n ? n : -1;
}

int CSSRCLient::SendToServer(int sock, const void* data, int length, int timeout) {
    // Only the upstream socket is sealed. A zero-length upstream send still runs the stages; on
    // any other socket it does nothing.
    if (length < 0 || (length > 0 && !data)) return -1;
    if (sock != m_upstreamSocket || sock == -1) {
        if (length == 0) return 0;
        return Send(sock, data, length, timeout) == length ? length : -1;
    }
    m_plainOut.assign(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return SendPlainUpstreamTimed(timeout);
}

int CSSRCLient::ReadUpstream(int timeout, int& sendBack, int& extra) {
    m_wireIn.resize(kRelayReadSize);
    const int n = Recv(m_upstreamSocket, m_wireIn.data(), kRelayReadSize, timeout);
    // A time-out with no bytes counts as -1 here, the same as a close or an error.
    if (n <= 0) return -1;
    m_wireIn.resize(static_cast<size_t>(n));
    bool back = false;
    int needMore = 0;
    // Undelivered plaintext stays in front of what this read adds.
    ByteBuffer& out = m_decoded;
    if (!m_stages->OpenStream(m_wireIn, out, back, needMore, kPluginBufferSize)) return -1;
    sendBack = back ? 1 : 0;
    extra = needMore;
    // A read may leave the stages needing more input and produce nothing. Then only the plaintext
    // already waiting is reported.
    if (out.empty()) return static_cast<int>(PendingPlain());
    // When nothing is pending, the fresh output trades places with m_plainIn instead of being
    // copied.
    if (PendingPlain() == 0) {
        m_plainIn.swap(out);
        m_plainInOffset = 0;
    } else {
        m_plainIn.append(out.data(), out.size());
    }
    return static_cast<int>(PendingPlain());
}

int CSSRCLient::RecvFromServer(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) {
    sendBack = 0;
    extra = 0;
    if (size <= 0) return 0;
    if (sock != m_upstreamSocket || sock == -1) {
        const int n = Recv(sock, buffer, size, timeout);
        return n <= 0 ? -1 : n;
    }
    // The socket is read only when nothing is pending. Example: with 100 bytes waiting and size
    // 40, the calls return 40, 40 and 20, and only the fourth call reads again.
    if (PendingPlain() == 0) {
        const int r = ReadUpstream(timeout, sendBack, extra);
        if (r <= 0) return r;
    }
    const size_t n = std::min(PendingPlain(), static_cast<size_t>(size));
    std::memcpy(buffer, m_plainIn.data() + m_plainInOffset, n);
    m_plainInOffset += n;
    if (PendingPlain() == 0) {
        m_plainIn.clear();
        m_plainInOffset = 0;
    }
    return static_cast<int>(n);
}

int CSSRCLient::RelayTcp() {
    CNodeInfo* node = m_node;
    // Index 0 is the local client and index 1 the node.
    pollfd fds[2] = {{m_localSocket, POLLIN, 0}, {m_upstreamSocket, POLLIN, 0}};
    bool ended = false;
    while (!ended && RelayIsRunning()) {
        const int r = poll(fds, 2, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        // An error or invalid descriptor on either side ends both directions.
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;

        if (fds[1].revents & (POLLIN | POLLHUP)) {
            int sendBack = 0, extra = 0;
            // Timeout 0 is a plain blocking recvfrom, reached only after poll has reported data or
            // a hang-up. A hang-up reads 0 and ends the loop.
            const int n = ReadUpstream(0, sendBack, extra);
            if (n < 0) break;
            if (sendBack) {
                // The obfuscation releases what it held back on an empty send.
                m_plainOut.clear();
                if (SendPlainUpstreamWhileRunning() < 0) break;
            }
            if (n > 0) {
                // n is all of the pending plaintext, because this loop always delivers everything
                // before the next read.
                node->AddBytes(uint32_t(n));
                node->AddReceivedBytes(uint32_t(n));
                // Until the local reader makes room nothing more is read from
                // the node: that is the back-pressure, so a paused reader
                // loses neither bytes nor its connection.
                if (SendAllWhile(m_localSocket, m_plainIn.data() + m_plainInOffset, n, RelayIsRunning) != n)
                    break;
                m_plainIn.clear();
                m_plainInOffset = 0;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            // The buffer is grown for the read and then trimmed to n, so SealPlainOut seals only
            // the bytes actually read.
            m_plainOut.resize(kRelayReadSize);
            const int n = Recv(m_localSocket, m_plainOut.data(), kRelayReadSize, 0);
            if (n <= 0) break;
            m_plainOut.resize(static_cast<size_t>(n));
            const int sent = SendPlainUpstreamWhileRunning();
            if (sent < 0) break;
            if (sent > 0) {
                node->AddBytes(uint32_t(sent));
                node->AddSentBytes(uint32_t(sent));
            }
        }
    }
    // Returns 1 however the loop ended.
    return 1;
}

// Traffic to the node drops the first three bytes, so length below 4 leaves no address. Traffic to
// the local side goes unchanged to the last local peer seen.
int CSSRCLient::SendUdpSsr(int sock, const void* data, int length, int timeout) {
    if (!data || length <= 0) return 0;
    if (sock == m_upstreamSocket && sock != -1) {
        if (length < 4) return 0;
        // Drop RSV, RSV, FRAG: the node takes address, port and payload.
        m_udp.assign(static_cast<const uint8_t*>(data) + 3, static_cast<size_t>(length - 3));
        if (!m_stages->SealDatagram(m_udp, m_udpOut)) return 0;
        return SendTo(sock, m_udpOut.data(), static_cast<int>(m_udpOut.size()),
                      reinterpret_cast<const sockaddr*>(&m_nodeUdpAddr), sizeof m_nodeUdpAddr, timeout);
    }
    if (sock == m_udpSocket && sock != -1)
        return SendTo(sock, data, length, reinterpret_cast<const sockaddr*>(&m_localUdpPeer),
                      sizeof m_localUdpPeer, timeout);
    return -1;
}

int CSSRCLient::RecvUdpSsr(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) {
    sendBack = 0;
    extra = 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int n = RecvFrom(sock, buffer, size, reinterpret_cast<sockaddr*>(&from), &len, timeout);
    // 0 is a time-out or a dropped empty datagram.
    if (n <= 0) return n;
    if (sock == m_udpSocket) {
        // Only the local TCP client's host may use the association.
        if (from.sin_addr.s_addr != m_localClient.sin_addr.s_addr) return 0;
        m_localUdpPeer = from;
        return n;
    }
    // Sockets other than the association and the node pass their datagrams through undecoded.
    if (sock != m_upstreamSocket) return n;
    if (!m_stages->OpenDatagram(static_cast<const uint8_t*>(buffer), n, m_udp)) {
        platform::PrintTerminalLine(stderr, "relay: undecodable datagram from the node dropped");
        return 0;
    }
    const int plain = static_cast<int>(m_udp.size());
    // Example: 200 decoded bytes need 203 bytes of room. A smaller buffer drops the datagram with
    // 0 rather than an error.
    if (plain + 3 > size) return 0;
    std::memcpy(buffer, m_udp.data(), static_cast<size_t>(plain));
    PrependUdpHeader(static_cast<uint8_t*>(buffer), plain, false);
    return plain + 3;
}

int CSSRCLient::SendUdp(int sock, const void* data, int length, int timeout, int) {
    return SendUdpSsr(sock, data, length, timeout);
}

int CSSRCLient::RecvUdp(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) {
    return RecvUdpSsr(sock, buffer, size, timeout, sendBack, extra);
}

int CSSRCLient::RelayUdpAssociate() {
    // One buffer serves both directions, because each datagram is forwarded before the next is
    // read.
    ByteBuffer buffer(kUdpBufferSize);
    CNodeInfo* node = m_node;
    pollfd fds[3] = {{m_localSocket, POLLIN, 0}, {m_upstreamSocket, POLLIN, 0}, {m_udpSocket, POLLIN, 0}};
    while (RelayIsRunning()) {
        const int r = poll(fds, 3, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if ((fds[0].revents | fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL)) break;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            // The TCP connection only keeps the association alive.
            char discard[100];
            // A close of the local TCP connection reads as -1 and ends the association.
            if (RecvWithTimeout(m_localSocket, discard, sizeof discard, 1) < 0) break;
        }
        int sendBack = 0, extra = 0;
        if (fds[1].revents & POLLIN) {
            const int n = RecvUdpSsr(m_upstreamSocket, buffer.data(), kUdpBufferSize, 0, sendBack, extra);
            if (n < 0) break;
            // Node datagrams are dropped until the local client has sent one, since until then
            // there is no address to return them to.
            if (n > 0 && m_localUdpPeer.sin_port != 0) {
                node->AddBytes(uint32_t(n));
                node->AddReceivedBytes(uint32_t(n));
                if (SendUdpSsr(m_udpSocket, buffer.data(), n, kUdpSendTimeout) < 0) break;
            }
        }
        if (fds[2].revents & POLLIN) {
            // Datagrams from a host other than the TCP client come back as 0 and are skipped.
            const int n = RecvUdpSsr(m_udpSocket, buffer.data(), kUdpBufferSize, 0, sendBack, extra);
            if (n < 0) break;
            if (n > 0) {
                const int sent = SendUdpSsr(m_upstreamSocket, buffer.data(), n, kUdpSendTimeout);
                if (sent < 0) break;
                if (sent > 0) {
                    node->AddBytes(uint32_t(sent));
                    node->AddSentBytes(uint32_t(sent));
                }
            }
        }
    }
    return 1;
}

int CSSRCLient::RunMainLoop() {
    // The loop gets this client and the node's UDP address. Without a node nothing runs.
    CSSRTCPUDPMainLoop loop(this, m_nodeUdpAddr);
    loop.node = m_node;
    if (!loop.node) return 0;
    return loop.Run();
}
