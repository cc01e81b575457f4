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
        ByteBuffer cipher;
        UdpgwQueue items;  // frames taken from the send queue
        ByteBuffer sealed[kSendBatch];
        iovec iov[kSendBatch];
        mmsghdr msgs[kSendBatch];
    };
    // Converts one queued frame (changed in place) and sends it: the send
    // result, or 0 when nothing was sent.
    int SsrSendDatagram(uint8_t* frame, int length, UdpgwFlow* flow, int sock, Scratch& scratch);
    // One reply decoded into buffer in reply-frame layout (address type at
    // index 4); its length, or 0 or below on failure. dontWait: take only
    // a datagram already there, kNothingMore when there is none.
    static constexpr int kNothingMore = -2;
    int SsrRecvDatagram(UdpgwFlow* flow, int sock, uint8_t* buffer, Scratch& scratch,
                        bool dontWait = false);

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
