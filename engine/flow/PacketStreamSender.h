// Sends each packet from its input as bytes on a stream, continuing after
// partial sends; reports done on the input once the whole packet has gone.
// Engine thread only; the output must outlive the sender.
#pragma once

#include "engine/flow/PacketPassInterface.h"
#include "engine/flow/StreamPassInterface.h"

struct PacketStreamSender {
    StreamPassInterface *output;
    PacketPassInterface input;
    int in_len;  // -1 when no packet
    uint8_t *in;
    int in_used;
};

void PacketStreamSender_Init(PacketStreamSender *s, StreamPassInterface *output, int mtu, BPendingGroup *pg);
void PacketStreamSender_Free(PacketStreamSender *s);
PacketPassInterface *PacketStreamSender_GetInput(PacketStreamSender *s);
