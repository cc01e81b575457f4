#pragma once
// CSSRTCPUDPMainLoop: the udpgw main loop for Shadowsocks and ShadowsocksR
// nodes (type 6). Each flow sends its datagrams, in the Shadowsocks UDP
// format under the node's cipher and protocol, to the node's UDP address
// from a socket of its own that is connected to that address, so replies
// from any other sender never reach the flow.
//
// The cipher and plug-ins of a flow are built with its record and used only
// by the flow's job (and by the reader when it re-opens a record whose job
// has ended).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "relay/ciphers/ByteBuffer.h"
#include "relay/udpgw/DatagramBatch.h"
#include "relay/udpgw/TUNTAPProtoBase.h"

class CSSRTCPUDPMainLoop : public CTUNTAPProtoBase {
public:
    // nodeUdpAddress: where the node takes datagrams (recorded when the
    // udpgw CONNECT was answered).
    CSSRTCPUDPMainLoop(CSocksClient* client, const sockaddr_in& nodeUdpAddress);
    ~CSSRTCPUDPMainLoop() override { StopJobs(); }

    int WorkerBody(UdpgwFlow* flow, int kind) override;
    int RelayFlow(UdpgwFlow* flow);

    // Datagrams sealed and sent with one call, at most.
    static constexpr unsigned kSendBatch = 32;
    // Per-job scratch buffers; one set per running job.
    struct Scratch {
        ByteBuffer plain;
        UdpgwQueue items;  // frames taken from the send queue
        ByteBuffer sealed[kSendBatch];
        iovec iov[kSendBatch];
        mmsghdr msgs[kSendBatch];
        ReceiveSlots slots;
        ByteBuffer replies;  // reply frames of one pass
    };
    // Decodes one datagram from the node and appends its reply frame for
    // conid to the scratch's replies (a datagram too short for its address,
    // or too long for the engine's frame, is dropped); false when it does
    // not decrypt or fails the protocol's check, which ends the flow.
    static bool SsrRecvDatagram(UdpgwFlow* flow, const uint8_t* data, int length, uint16_t conid,
                                Scratch& scratch);

protected:
    // The frame (changed in place) as the node's datagram into sealed;
    // false when there is nothing to send.
    static bool SealFrame(uint8_t* frame, int length, UdpgwFlow* flow, ByteBuffer& plain,
                          ByteBuffer& sealed);
    bool PrepareFlowSocket(UdpgwFlow* flow, int socket) override;
    bool SetupFlow(UdpgwFlow* flow) override;
    void ResetFlow(UdpgwFlow* flow) override;

private:
    int SendQueued(UdpgwFlow* flow, int sock, Scratch& scratch);

    sockaddr_in m_nodeUdpAddress;
};

// Builds the flow's cipher and plug-ins from the node (Shadowsocks nodes);
// false when the node's method is unknown.
bool SetupFlowCipher(UdpgwFlow* flow);
