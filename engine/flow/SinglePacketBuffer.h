// Moves packets from a packet receive interface to a packet pass interface
// through one buffer of the input's MTU: read a packet, pass it on, read the
// next once it is done. Exactly one packet is in flight. Engine thread only;
// input and output must outlive the buffer.
#pragma once

#include "engine/flow/PacketPassInterface.h"
#include "engine/flow/PacketRecvInterface.h"

struct SinglePacketBuffer {
    PacketRecvInterface *input;
    PacketPassInterface *output;
    uint8_t *buf;
};

int SinglePacketBuffer_Init(SinglePacketBuffer *o, PacketRecvInterface *input, PacketPassInterface *output,
                            BPendingGroup *pg);
void SinglePacketBuffer_Free(SinglePacketBuffer *o);
