// Adds the 2-byte little-endian length prefix: asked for a packet into a
// buffer B, it asks its input for one into B + 2 and writes the length in
// front. Output MTU = input MTU + 2. Engine thread only.
#pragma once

#include "engine/flow/PacketRecvInterface.h"

#define PACKETPROTO_HEADER_LEN 2
#define PACKETPROTO_MAXPAYLOAD 65535

struct PacketProtoEncoder {
    PacketRecvInterface *input;
    PacketRecvInterface output;
    uint8_t *output_packet;
};

void PacketProtoEncoder_Init(PacketProtoEncoder *enc, PacketRecvInterface *input, BPendingGroup *pg);
void PacketProtoEncoder_Free(PacketProtoEncoder *enc);
PacketRecvInterface *PacketProtoEncoder_GetOutput(PacketProtoEncoder *enc);
