// Holds one packet from its input until an output is attached. Detaching
// only forgets the output: a packet in flight there is sent again in full
// on the next output. Engine thread only.
#pragma once

#include "engine/flow/PacketPassInterface.h"

struct PacketPassConnector {
    PacketPassInterface input;
    int input_mtu;
    int in_len;  // -1 when no packet is held
    uint8_t *in;
    PacketPassInterface *output;  // null when detached
};

void PacketPassConnector_Init(PacketPassConnector *o, int mtu, BPendingGroup *pg);
void PacketPassConnector_Free(PacketPassConnector *o);
PacketPassInterface *PacketPassConnector_GetInput(PacketPassConnector *o);
// output's MTU must be at least the connector's; no output may be attached.
void PacketPassConnector_ConnectOutput(PacketPassConnector *o, PacketPassInterface *output);
void PacketPassConnector_DisconnectOutput(PacketPassConnector *o);
