// A length-prefixing, buffering flow: a buffer writer (room for one packet
// of up to MTU bytes, written in place), the length-prefix encoder, and a
// packet buffer for num_packets (+1) full packets feeding the output
// (MTU + 2). When no full-MTU piece is free, the writer offers no room and
// the caller drops its data. Engine thread only.
#pragma once

#include "engine/flow/BufferWriter.h"
#include "engine/flow/PacketBuffer.h"
#include "engine/flow/PacketProtoEncoder.h"

struct PacketProtoFlow {
    BufferWriter ainput;
    PacketProtoEncoder encoder;
    PacketBuffer buffer;
};

// output MTU must be at least input_mtu + 2; input_mtu at most 65535.
int PacketProtoFlow_Init(PacketProtoFlow *o, int input_mtu, int num_packets, PacketPassInterface *output,
                         BPendingGroup *pg);
void PacketProtoFlow_Free(PacketProtoFlow *o);
BufferWriter *PacketProtoFlow_GetInput(PacketProtoFlow *o);
