#include "relay/udpgw/S45TCPUDPMainLoop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "catalogue/node/NodeInfo.h"
#include "engine/udpgw/udpgw_proto.h"
#include "foundation/PrivateHeap.h"
#include "relay/HostCache.h"
#include "relay/S45CLient.h"
#include "relay/SocketBase.h"

namespace {

constexpr int kMaxDatagram = 65507;
constexpr int kConnectWaitSeconds = 3;
constexpr int kSendTimeoutSeconds = 5;
// Replies read in one pass of a job before it looks at its send queue again.
constexpr int kRepliesPerPass = 64;

}  // namespace

int PrependZeroByte(uint8_t* buffer, int length)
{
    if (!buffer) return 0;
    if (length > 0) std::memmove(buffer + 1, buffer, size_t(length));
    buffer[0] = 0;
    return 1;
}

CS45TCPUDPMainLoop::CS45TCPUDPMainLoop(CS45CLient* client)
    : CTUNTAPProtoBase(client), m_socks(client)
{
}

int CS45TCPUDPMainLoop::WorkerBody(UdpgwFlow* flow, int kind)
{
    switch (kind) {
    case 0: return RunReader(false);
    case 1: return RunWriter();
    case 2: {
        if (!flow) return 0;
        bool held;
        {
            CNamedLockGuard guard(flow->stateLock);
            held = flow->flags & UDPGW_CLIENT_FLAG_HELD;
        }
        return held ? IdleJob(flow) : RelayFlow(flow);
    }
    default: return 0;
    }
}

int CS45TCPUDPMainLoop::Socks5SendQueued(UdpgwFlow* flow, int sock)
{
    UdpgwQueue items;
    if (flow->TakeSendQueue(items) == 0) return 0;
    sockaddr_in relay;
    {
        CNamedLockGuard guard(flow->stateLock);
        relay = flow->relayAddress;
    }
    return SendFrames(flow, items, [&](uint8_t* b, int n) {
        uint8_t atyp = (b[UDPGW_FRAME_PREFIX_LEN] & UDPGW_CLIENT_FLAG_IPV6) ? 4 : 1;
        // [len][flags][conid][addr]... -> [0 0 0 ATYP][addr]...: the SOCKS
        // header is one byte shorter than the frame's prefix and header.
        std::memmove(b, b + 1, size_t(n - 1));
        b[0] = b[1] = b[2] = 0;
        b[UDPGW_FRAME_ADDR_OFFSET - 2] = atyp;
        int r = m_client->SendTo(sock, b, n - 1, reinterpret_cast<sockaddr*>(&relay), sizeof relay,
                                 kSendTimeoutSeconds);
        return r <= 0 ? -1 : r;
    });
}

int CS45TCPUDPMainLoop::OpenAssociation(UdpgwFlow* flow, uint32_t gen, sockaddr_in& relay)
{
    auto alive = [&] { return Running() && flow->IsCurrent(gen); };
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    node->connectAttempts.fetch_add(1);
    sockaddr_in addr{};
    // The connection's copy of the node: the same settings its handshake uses.
    if (!ResolveSockAddr(addr, m_socks->ConnectAddress(), m_socks->Settings().port)) {
        ::close(s);
        node->connectFailures.fetch_add(1);
        return -1;
    }
    if (!alive()) {
        ::close(s);
        return -1;
    }
    if (ConnectWithTimeout(s, addr, kConnectWaitSeconds) != 0) {
        ::close(s);
        node->connectFailures.fetch_add(1);
        return -1;
    }
    if (!alive()) {
        ::close(s);
        return -1;
    }
    SetNoDelay(s);
    sockaddr_in bound{};
    if (!m_socks->Socks5Handshake(s) || !m_socks->Socks5Command(s, 3, &bound) || !alive() ||
        bound.sin_port == 0) {
        ::close(s);
        return -1;
    }
    // The node's own address with the port it bound: the address in the
    // reply is often 0.0.0.0 or an inside address.
    relay = addr;
    relay.sin_port = bound.sin_port;
    return s;
}

int CS45TCPUDPMainLoop::RelayFlow(UdpgwFlow* flow)
{
    uint32_t gen;
    int udp;
    {
        CNamedLockGuard guard(flow->stateLock);
        gen = flow->generation.load();
        udp = flow->socket;
    }
    // One byte more than the largest datagram: the reply is received one
    // place in, which is the zero byte the reply frame needs in front.
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(kMaxDatagram + 1));
    sockaddr_in relay{};
    int control = -1;
    if (buffer && udp != -1 && Running()) control = OpenAssociation(flow, gen, relay);
    if (control != -1) {
        {
            CNamedLockGuard guard(flow->stateLock);
            flow->relayAddress = relay;
            flow->controlSocket = control;
        }
        if (::connect(udp, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) control = -1;
    }
    CNodeInfo* n = node;
    while (control != -1 && Running() && flow->IsCurrent(gen)) {
        pollfd p[2] = {{control, POLLIN, 0}, {udp, POLLIN | POLLOUT, 0}};
        int r = poll(p, 2, 100);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL)) break;
        bool udpReadable = p[1].revents & POLLIN;
        if (p[1].revents & POLLOUT) {
            if (!AfterSend(n, flow, Socks5SendQueued(flow, udp), udp, udpReadable)) break;
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            if (!Running()) break;
            uint8_t discard[100];
            // The node closing the control connection ends the association.
            if (m_client->Recv(control, discard, sizeof discard, 0) < 0) break;
        }
        if (udpReadable) {
            if (!Running()) break;
            int got = m_client->RecvFrom(udp, buffer + 1, kMaxDatagram, nullptr, nullptr, 5);
            if (got == -1) break;
            // What else the socket holds is taken in the same pass, without
            // a poll for each datagram.
            for (int more = 1; got > 0; ++more) {
                buffer[0] = 0;
                ForwardReply(n, flow, gen, buffer, got + 1);
                if (more == kRepliesPerPass || !flow->IsCurrent(gen)) break;
                ssize_t r;
                do r = ::recv(udp, buffer + 1, kMaxDatagram, MSG_DONTWAIT);
                while (r < 0 && errno == EINTR);
                got = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : int(r);
            }
            if (got == -1) break;
        }
    }
    flow->CloseOwnedByJob();
    if (buffer) PrivateHeapFree(buffer);
    return 1;
}
