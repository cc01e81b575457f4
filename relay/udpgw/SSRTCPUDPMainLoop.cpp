#include "relay/udpgw/SSRTCPUDPMainLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "catalogue/node/NodeInfo.h"
#include "engine/udpgw/udpgw_proto.h"
#include "foundation/PrivateHeap.h"
#include "relay/NodeStages.h"
#include "relay/SocksClient.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/Obfs.h"

namespace {

constexpr int kJobBuffer = 131014;  // twice the largest datagram
constexpr int kMaxDatagram = 65507;
// Replies read in one pass of a job before it looks at its send queue again.
constexpr int kRepliesPerPass = 64;

}  // namespace

bool SetupFlowCipher(UdpgwFlow* flow)
{
    CNodeInfo* node = flow->node;
    if (!node) return true;
    // One copy per flow, taken as the flow starts.
    CNodeDescription settings = node->GetSettings();
    if (settings.type != kNodeShadowsocks) return true;
    flow->stages = BuildNodeStages(settings);
    return flow->stages != nullptr;
}

CSSRTCPUDPMainLoop::CSSRTCPUDPMainLoop(CSocksClient* client, const sockaddr_in& nodeUdpAddress)
    : CTUNTAPProtoBase(client), m_nodeUdpAddress(nodeUdpAddress)
{
}

bool CSSRTCPUDPMainLoop::SetupFlow(UdpgwFlow* flow) { return SetupFlowCipher(flow); }

void CSSRTCPUDPMainLoop::ResetFlow(UdpgwFlow* flow)
{
    if (flow->stages) flow->stages->Restart();
}

bool CSSRTCPUDPMainLoop::PrepareFlowSocket(UdpgwFlow*, int socket)
{
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&m_nodeUdpAddress),
                     sizeof m_nodeUdpAddress) == 0;
}

int CSSRTCPUDPMainLoop::WorkerBody(UdpgwFlow* flow, int kind)
{
    switch (kind) {
    case 0: return RunReader(true);
    case 1: return RunWriter();
    case 2: return flow ? RelayFlow(flow) : 0;
    default: return 0;
    }
}

bool CSSRTCPUDPMainLoop::SealFrame(uint8_t* frame, int length, UdpgwFlow* flow, ByteBuffer& plain,
                                   ByteBuffer& sealed)
{
    constexpr int kType = UDPGW_FRAME_ADDR_OFFSET - 1;
    if (length < UDPGW_FRAME_ADDR_OFFSET || !flow->stages) return false;
    // [len][flags][conid][address][port][payload] -> [type][address][port][payload]
    frame[kType] = (frame[UDPGW_FRAME_PREFIX_LEN] & UDPGW_CLIENT_FLAG_IPV6) ? 4 : 1;
    plain.assign(frame + kType, size_t(length - kType));
    return flow->stages->SealDatagram(plain, sealed);
}

int CSSRTCPUDPMainLoop::SsrSendDatagram(uint8_t* frame, int length, UdpgwFlow* flow, int sock,
                                        Scratch& s)
{
    if (!SealFrame(frame, length, flow, s.plain, s.cipher)) return 0;
    ssize_t n = ::send(sock, s.cipher.data(), s.cipher.size(), MSG_NOSIGNAL);
    return n < 0 ? -1 : int(n);
}

int CSSRTCPUDPMainLoop::SsrRecvDatagram(UdpgwFlow* flow, int sock, uint8_t* buffer, Scratch& s,
                                        bool dontWait)
{
    int n;
    if (dontWait) {
        ssize_t got;
        do got = ::recv(sock, buffer, kMaxDatagram, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingMore;
        n = got < 0 ? -1 : int(got);
    } else {
        n = m_client->RecvFrom(sock, buffer, kMaxDatagram, nullptr, nullptr, 5);
    }
    if (n < 1) return n;
    if (!flow->stages || !flow->stages->OpenDatagram(buffer, n, s.plain)) return 0;
    int len = int(s.plain.size());
    if (len + 3 > kMaxDatagram) return 0;
    std::memset(buffer, 0, 4);
    std::memcpy(buffer + 4, s.plain.data(), size_t(len));
    return len + 4;
}

int CSSRTCPUDPMainLoop::SendQueued(UdpgwFlow* flow, int sock, Scratch& s)
{
    UdpgwQueue& items = s.items;
    flow->TakeSendQueue(items);
    // Sealed in batches and handed to the kernel with one call per batch:
    // the socket is connected to the node, so every datagram goes there.
    int total = 0;
    size_t next = 0;
    while (next < items.size() && Running()) {
        unsigned n = 0;
        for (; next < items.size() && n < kSendBatch; ++next) {
            if (!SealFrame(items[next].buffer, items[next].length, flow, s.plain, s.sealed[n]))
                continue;
            s.iov[n] = {s.sealed[n].data(), s.sealed[n].size()};
            s.msgs[n] = {};
            s.msgs[n].msg_hdr.msg_iov = &s.iov[n];
            s.msgs[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        for (unsigned done = 0; done < n;) {
            int r = ::sendmmsg(sock, s.msgs + done, n - done, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                FreeQueueItems(items);
                return -1;
            }
            for (int k = 0; k < r; ++k) total += int(s.msgs[done + unsigned(k)].msg_len);
            done += unsigned(r);
        }
    }
    FreeQueueItems(items);
    if (total > 0) flow->TouchSend(Now());
    return total;
}

int CSSRTCPUDPMainLoop::RelayFlow(UdpgwFlow* flow)
{
    uint32_t gen;
    int sock;
    {
        CNamedLockGuard guard(flow->stateLock);
        gen = flow->generation.load();
        sock = flow->socket;
    }
    auto* buffer = static_cast<uint8_t*>(PrivateHeapAlloc(kJobBuffer));
    Scratch scratch;
    CNodeInfo* node = flow->node;
    while (buffer && sock != -1 && Running() && flow->IsCurrent(gen)) {
        pollfd p{sock, POLLIN | POLLOUT, 0};
        int r = poll(&p, 1, 100);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) break;
        bool readable = p.revents & POLLIN;
        if (p.revents & POLLOUT) {
            if (!AfterSend(node, flow, SendQueued(flow, sock, scratch), sock, readable)) break;
        }
        if (readable) {
            // What else the socket holds is taken in the same pass, without
            // a poll for each datagram.
            int n = SsrRecvDatagram(flow, sock, buffer, scratch);
            for (int more = 1; n >= 1; ++more) {
                ForwardReply(node, flow, gen, buffer, n);
                if (more == kRepliesPerPass || !flow->IsCurrent(gen)) break;
                n = SsrRecvDatagram(flow, sock, buffer, scratch, true);
            }
            if (n < 1 && n != kNothingMore) break;
        }
    }
    flow->CloseOwnedByJob();
    if (buffer) PrivateHeapFree(buffer);
    return 1;
}
