/*
 * Shadowsocks udpgw loop: each flow gets its own stages from SetupFlowCipher, and its socket is
 * connected to the node's UDP address. The flow's job is kind 2, which runs RelayFlow. RelayFlow
 * waits for work, seals queued frames into batches through SealFrame and sends them, then opens
 * replies with SsrRecvDatagram into reply frames for the flow's current conid. The reader runs
 * with a growable buffer.
 */
#include "relay/udpgw/SSRTCPUDPMainLoop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/udpgw/udpgw_proto.h"
#include "foundation/Socks5Codec.h"
#include "node/NodeInfo.h"
#include "relay/NodeStages.h"
#include "relay/SocksClient.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/Obfs.h"

bool SetupFlowCipher(UdpgwFlow* flow)
{
    CNodeInfo* node = flow->node;
    // A flow without a node, or a node of another type, keeps null stages and still counts as set
    // up; only a failed BuildNodeStages returns false.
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
    // OpenFlowSocket calls this after each socket opens, so a reused record's stages start fresh
    // rather than carrying state from its previous destination.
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
    // Growable: when one frame fills the buffer, the reader enlarges it by kReaderBufferSize
    // instead of ending the connection.
    case 0: return RunReader(true);
    case 1: return RunWriter();
    case 2: return flow ? RelayFlow(flow) : 0;
    default: return 0;
    }
}

bool CSSRTCPUDPMainLoop::SealFrame(uint8_t* frame, int length, UdpgwFlow* flow, ByteBuffer& plain,
                                   ByteBuffer& sealed)
{
    // The byte just before the address is overwritten with the ATYP, so
    // [ATYP][addr][port][payload] is taken from the frame with a single copy into plain.
    constexpr int kType = UDPGW_FRAME_ADDR_OFFSET - 1;
    if (length < UDPGW_FRAME_ADDR_OFFSET || !flow->stages) return false;
    // [len][flags][conid][address][port][payload] -> [type][address][port][payload]
    frame[kType] = (frame[UDPGW_FRAME_PREFIX_LEN] & UDPGW_CLIENT_FLAG_IPV6) ? socks5::kAtypIPv6
                                                                            : socks5::kAtypIPv4;
    plain.assign(frame + kType, size_t(length - kType));
    return flow->stages->SealDatagram(plain, sealed);
}

bool CSSRTCPUDPMainLoop::SsrRecvDatagram(UdpgwFlow* flow, const uint8_t* data, int length,
                                         uint16_t conid, Scratch& s)
{
    if (length < 1 || !flow->stages || !flow->stages->OpenDatagram(data, length, s.plain))
        return false;
    AppendReplyFrame(s.replies, conid, s.plain.data(), int(s.plain.size()));
    return true;
}

int CSSRTCPUDPMainLoop::SendQueued(UdpgwFlow* flow, int sock, Scratch& s)
{
    // Sealed in batches: the socket is connected to the node, so every
    // datagram goes there.
    auto fill = [&](uint8_t* frame, int length, unsigned k) {
        // A frame that cannot be sealed gets no message for slot k.
        if (!SealFrame(frame, length, flow, s.plain, s.sealed[k])) return false;
        s.iov[k] = {s.sealed[k].data(), s.sealed[k].size()};
        s.msgs[k] = {};
        s.msgs[k].msg_hdr.msg_iov = &s.iov[k];
        s.msgs[k].msg_hdr.msg_iovlen = 1;
        return true;
    };
    return SendQueuedFrames(flow, sock, s.items, s.msgs, kSendBatch, fill);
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
    auto take = [&](const uint8_t* data, int length, uint16_t conid) {
        return SsrRecvDatagram(flow, data, length, conid, *scratch);
    };
    // The loop also ends when the generation moves on, meaning the record was re-opened for
    // another flow; CloseOwnedByJob then releases only what this job owned.
    while (scratch->slots.Usable() && sock != -1 && Running() && flow->IsCurrent(gen)) {
        bool readable = false;
        if (!WaitForWork(flow, sock, readable)) break;
        // CountSent is false only for a send failure (-1), which ends the flow.
        if (!CountSent(node, SendQueued(flow, sock, *scratch))) break;
        if (readable &&
            !ReceiveReplies(node, flow, gen, sock, scratch->slots, scratch->replies, take))
            break;
    }
    flow->CloseOwnedByJob();
    return 1;
}
