// Buffers packets between a packet receive input and a packet pass output
// in a ring of 32-bit words sized for num_packets + 1 packets of full MTU.
// Each packet is one length word and its bytes filled up to whole words,
// stored in one piece; when the words before the ring's end cannot take a
// full-MTU packet, writing wraps to the ring's start. The input is asked
// for a packet whenever a free piece can take a full-MTU packet; the oldest
// packet goes to the output. Allocates once at init. Engine thread only.
#pragma once

#include <stdint.h>

#include "engine/flow/PacketPassInterface.h"
#include "engine/flow/PacketRecvInterface.h"

struct PacketBuffer {
    PacketRecvInterface *input;
    PacketPassInterface *output;
    int input_mtu;
    int mtu_words;  // length word + full-MTU data, in words
    uint32_t *ring;
    int ring_words;
    int wrap;  // logical end of the ring while wrapped
    int wrapped;
    int start;       // word index of the oldest packet
    int end;         // word index where the next packet goes
    int count;       // packets stored (the oldest may be at the output)
    int input_busy;  // the input has been asked for a packet
    int write_pos;   // where the asked-for packet goes
    int output_busy;
};

int PacketBuffer_Init(PacketBuffer *buf, PacketRecvInterface *input, PacketPassInterface *output, int num_packets,
                      BPendingGroup *pg);
void PacketBuffer_Free(PacketBuffer *buf);
