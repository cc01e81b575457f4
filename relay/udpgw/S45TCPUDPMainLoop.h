#pragma once
// CS45TCPUDPMainLoop: the udpgw main loop for SOCKS nodes (types 4 and 5).
// Every flow gets its own SOCKS5 UDP association: a TCP control connection
// to the node, UDP ASSOCIATE on it, and the flow's UDP socket connected to
// the relay address the node returned (a connect that fails fails the
// association, so no other sender can feed the flow). Datagrams travel in
// the RFC 1928 UDP request form.
#include "relay/udpgw/TUNTAPProtoBase.h"

class CS45CLient;

class CS45TCPUDPMainLoop : public CTUNTAPProtoBase {
public:
    explicit CS45TCPUDPMainLoop(CS45CLient* client);
    ~CS45TCPUDPMainLoop() override { StopJobs(); }

    int WorkerBody(UdpgwFlow* flow, int kind) override;
    int RelayFlow(UdpgwFlow* flow);
    // Sends the flow's queued frames as SOCKS5 datagrams: bytes sent, 0 when
    // nothing was queued, -1 on a send failure.
    int Socks5SendQueued(UdpgwFlow* flow, int sock);

private:
    // Control connection and association; the control socket or -1.
    int OpenAssociation(UdpgwFlow* flow, uint32_t gen, sockaddr_in& relay);

    CS45CLient* m_socks;
};

// Moves the bytes one place towards the end and writes a zero in front;
// buffer must have room for length + 1 bytes. 0 for a null buffer, else 1.
int PrependZeroByte(uint8_t* buffer, int length);
