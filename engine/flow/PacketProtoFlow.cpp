/*
 * Builds a three-stage chain in order, since each stage takes the previous stage's output: the
 * buffer writer feeds the length-prefix encoder, whose output feeds the packet buffer that drives
 * the caller's output.
 */
#include "engine/flow/PacketProtoFlow.h"

int PacketProtoFlow_Init(PacketProtoFlow *o, int input_mtu, int num_packets, PacketPassInterface *output,
                         BPendingGroup *pg)
{
    // The 2-byte prefix must hold the length, and the output must fit a prefixed full packet; for
    // example, input_mtu 1400 needs an output MTU of at least 1402.
    if (input_mtu < 0 || input_mtu > PACKETPROTO_MAXPAYLOAD ||
        PacketPassInterface_GetMTU(output) < input_mtu + PACKETPROTO_HEADER_LEN) {
        return 0;
    }
    BufferWriter_Init(&o->ainput, input_mtu, pg);
    PacketProtoEncoder_Init(&o->encoder, BufferWriter_GetOutput(&o->ainput), pg);
    if (!PacketBuffer_Init(&o->buffer, PacketProtoEncoder_GetOutput(&o->encoder), output, num_packets, pg)) {
        // Only the two stages already built are freed, newest first.
        PacketProtoEncoder_Free(&o->encoder);
        BufferWriter_Free(&o->ainput);
        return 0;
    }
    return 1;
}

void PacketProtoFlow_Free(PacketProtoFlow *o)
{
    // Teardown runs in the reverse of Init order.
    PacketBuffer_Free(&o->buffer);
    PacketProtoEncoder_Free(&o->encoder);
    BufferWriter_Free(&o->ainput);
}

BufferWriter *PacketProtoFlow_GetInput(PacketProtoFlow *o) { return &o->ainput; }
