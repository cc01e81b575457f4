#include "relay/udpgw/SSRTCPUDPMainLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "catalogue/node/NodeInfo.h"
#include "engine/udpgw/udpgw_proto.h"
#include "relay/NodeStages.h"
#include "relay/SocksClient.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/Obfs.h"

namespace {

constexpr int kMaxDatagram = 65507;
constexpr int kSendTimeoutSeconds = 5;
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

bool CSSRTCPUDPMainLoop::SsrRecvDatagram(UdpgwFlow* flow, const uint8_t* data, int length,
                                         uint16_t conid, Scratch& s)
{
    if (length < 1 || !flow->stages || !flow->stages->OpenDatagram(data, length, s.plain))
        return false;
    // The reply's address type would sit at index 4 of the job's buffer,
    // with the 4 bytes in front: what did not fit there ends the flow.
    if (int(s.plain.size()) + 3 > kMaxDatagram) return false;
    AppendReplyFrame(s.replies, conid, s.plain.data(), int(s.plain.size()));
    return true;
}

int CSSRTCPUDPMainLoop::SendQueued(UdpgwFlow* flow, int sock, Scratch& s)
{
    UdpgwQueue& items = s.items;
    if (flow->TakeSendQueue(items) == 0) return 0;
    // Sealed in batches and handed to the kernel with one call per batch:
    // the socket is connected to the node, so every datagram goes there.
    int total = 0;
    unsigned n = 0;
    auto flush = [&] {
        int r = n ? SendDatagrams(sock, s.msgs, n, kSendTimeoutSeconds) : 0;
        n = 0;
        if (r < 0) return false;
        total += r;
        return true;
    };
    bool ok = ForEachFrame(items, [&](uint8_t* frame, int length) {
        if (!Running()) return false;
        if (!SealFrame(frame, length, flow, s.plain, s.sealed[n])) return true;
        s.iov[n] = {s.sealed[n].data(), s.sealed[n].size()};
        s.msgs[n] = {};
        s.msgs[n].msg_hdr.msg_iov = &s.iov[n];
        s.msgs[n].msg_hdr.msg_iovlen = 1;
        return ++n < kSendBatch || flush();
    });
    bool failed = !flush() || (!ok && Running());
    FreeQueueItems(items);
    if (failed) return -1;
    if (total > 0) flow->TouchSend(Now());
    return total;
}

bool CSSRTCPUDPMainLoop::ReceiveReplies(UdpgwFlow* flow, uint32_t gen, int sock, Scratch& s)
{
    uint16_t conid;
    if (!CurrentConid(flow, gen, conid)) return true;  // the loop sees it is over
    bool ok = true;
    for (int taken = 0; ok && taken < kRepliesPerPass && Running();) {
        int n = s.slots.Receive(sock);
        if (n < 0) ok = false;
        for (int i = 0; ok && i < n; ++i)
            ok = SsrRecvDatagram(flow, s.slots.Data(unsigned(i)), s.slots.Length(unsigned(i)),
                                 conid, s);
        // Fewer than the slots: the socket held no more.
        if (n < int(ReceiveSlots::kSlots)) break;
        taken += n;
    }
    // What came before a failure still goes to the engine.
    DeliverReplies(flow->node, flow, gen, s.replies);
    return ok;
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
    auto scratch = std::make_unique<Scratch>();
    CNodeInfo* node = flow->node;
    while (scratch->slots.Usable() && sock != -1 && Running() && flow->IsCurrent(gen)) {
        bool readable = false;
        if (!WaitForWork(flow, sock, readable)) break;
        if (!CountSent(node, SendQueued(flow, sock, *scratch))) break;
        if (readable && !ReceiveReplies(flow, gen, sock, *scratch)) break;
    }
    flow->CloseOwnedByJob();
    return 1;
}
