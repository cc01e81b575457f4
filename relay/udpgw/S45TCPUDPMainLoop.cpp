#include "relay/udpgw/S45TCPUDPMainLoop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/udpgw/udpgw_proto.h"
#include "foundation/Socks5Codec.h"
#include "node/NodeInfo.h"
#include "relay/HostCache.h"
#include "relay/S45CLient.h"
#include "relay/SocketBase.h"

namespace {

constexpr int kConnectWaitSeconds = 3;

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
    // [len][flags][conid][addr]... leaves as [0 0 0 ATYP][addr]...: the
    // SOCKS header and the frame's address onwards, gathered without a
    // copy. The socket is connected to the relay address.
    static const uint8_t kHeadV4[socks5::kUdpHeadLength + 1] = {0, 0, 0, socks5::kAtypIPv4};
    static const uint8_t kHeadV6[socks5::kUdpHeadLength + 1] = {0, 0, 0, socks5::kAtypIPv6};
    constexpr unsigned kBatch = 32;
    UdpgwQueue items;
    iovec iov[2 * kBatch];
    mmsghdr msgs[kBatch];
    auto fill = [&](uint8_t* b, int length, unsigned k) {
        if (length < UDPGW_FRAME_ADDR_OFFSET) return false;  // no header to turn into SOCKS form
        bool v6 = b[UDPGW_FRAME_PREFIX_LEN] & UDPGW_CLIENT_FLAG_IPV6;
        iov[2 * k] = {const_cast<uint8_t*>(v6 ? kHeadV6 : kHeadV4), sizeof kHeadV4};
        iov[2 * k + 1] = {b + UDPGW_FRAME_ADDR_OFFSET, size_t(length - UDPGW_FRAME_ADDR_OFFSET)};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[2 * k];
        msgs[k].msg_hdr.msg_iovlen = 2;
        return true;
    };
    return SendQueuedFrames(flow, sock, items, msgs, kBatch, fill);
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
    if (!m_socks->Socks5Handshake(s) ||
        !m_socks->Socks5Command(s, socks5::kCmdUdpAssociate, &bound) || !alive() ||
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
    auto slots = std::make_unique<ReceiveSlots>();
    ByteBuffer replies;
    sockaddr_in relay{};
    int control = -1;
    if (slots->Usable() && udp != -1 && Running()) control = OpenAssociation(flow, gen, relay);
    if (control != -1) {
        {
            CNamedLockGuard guard(flow->stateLock);
            flow->relayAddress = relay;
            flow->controlSocket = control;
        }
        if (::connect(udp, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) control = -1;
    }
    CNodeInfo* n = node;
    auto take = [&](const uint8_t* data, int got, uint16_t conid) {
        // [RSV RSV FRAG][ATYP][addr][port][payload]. Fragments are never
        // reassembled here, so one (FRAG not 0) would reach the program as
        // a whole datagram that is not: it is dropped, as RFC 1928 allows.
        // An empty datagram is skipped.
        constexpr int kHead = int(socks5::kUdpHeadLength);
        if (got > kHead && data[socks5::kUdpFragOffset] == 0)
            AppendReplyFrame(replies, conid, data + kHead, got - kHead);
        return true;
    };
    while (control != -1 && Running() && flow->IsCurrent(gen)) {
        bool udpReadable = false, controlReadable = false;
        if (!WaitForWork(flow, udp, udpReadable, control, &controlReadable)) break;
        if (!CountSent(n, Socks5SendQueued(flow, udp))) break;
        if (controlReadable) {
            if (!Running()) break;
            uint8_t discard[100];
            // The node closing the control connection ends the association.
            if (m_client->Recv(control, discard, sizeof discard, 0) < 0) break;
        }
        if (udpReadable) {
            if (!Running()) break;
            if (!ReceiveReplies(n, flow, gen, udp, *slots, replies, take)) break;
        }
    }
    flow->CloseOwnedByJob();
    return 1;
}
