// Cuts a byte stream into packets framed by a 2-byte little-endian length.
// A frame announcing more than the output's MTU is an error: everything
// held is discarded, receiving restarts, and the error handler is called.
// One buffer of MTU + 2 bytes, allocated at init. Engine thread only.
#pragma once

#include "engine/flow/PacketPassInterface.h"
#include "engine/flow/StreamRecvInterface.h"

typedef void (*PacketProtoDecoder_handler_error)(void *user);

struct PacketProtoDecoder {
    StreamRecvInterface *input;
    PacketPassInterface *output;
    void *user;
    PacketProtoDecoder_handler_error handler_error;
    int output_mtu;
    int buf_size;
    int buf_start;
    int buf_used;
    uint8_t *buf;
};

int PacketProtoDecoder_Init(PacketProtoDecoder *enc, StreamRecvInterface *input, PacketPassInterface *output,
                            BPendingGroup *pg, void *user, PacketProtoDecoder_handler_error handler_error);
void PacketProtoDecoder_Free(PacketProtoDecoder *enc);
