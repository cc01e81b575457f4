// Lets a caller write a packet straight into the buffer that the receiver
// of its output interface offered: StartPacket gives room for up to MTU
// bytes when the receiver has asked, EndPacket reports the packet done.
// Engine thread only.
#pragma once

#include "engine/flow/PacketRecvInterface.h"

struct BufferWriter {
    PacketRecvInterface recv_interface;
    int out_have;  // the receiver has offered a buffer
    uint8_t *out;
};

void BufferWriter_Init(BufferWriter *o, int mtu, BPendingGroup *pg);
void BufferWriter_Free(BufferWriter *o);
PacketRecvInterface *BufferWriter_GetOutput(BufferWriter *o);
// Returns 1 with the buffer in *buf, or 0 when no room is offered.
int BufferWriter_StartPacket(BufferWriter *o, uint8_t **buf);
void BufferWriter_EndPacket(BufferWriter *o, int len);
