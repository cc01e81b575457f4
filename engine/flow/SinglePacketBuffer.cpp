/*
 * Moves packets from input to output through one heap buffer. Each received packet is passed on
 * from that buffer, and the next receive starts only when the output reports done, so the buffer
 * is never refilled while it is still being sent. Init starts the first receive.
 */
#include "engine/flow/SinglePacketBuffer.h"

#include <stdlib.h>

static void input_handler_done(void *user, int in_len)
{
    SinglePacketBuffer *o = (SinglePacketBuffer *)user;
    PacketPassInterface_Sender_Send(o->output, o->buf, in_len);
}

static void output_handler_done(void *user)
{
    SinglePacketBuffer *o = (SinglePacketBuffer *)user;
    PacketRecvInterface_Receiver_Recv(o->input, o->buf);
}

int SinglePacketBuffer_Init(SinglePacketBuffer *o, PacketRecvInterface *input, PacketPassInterface *output,
                            BPendingGroup *)
{
    o->input = input;
    o->output = output;
    int mtu = PacketRecvInterface_GetMTU(input);
    // At least one byte is allocated, so an MTU of 0 still gets a real buffer and does not look
    // like an allocation failure.
    o->buf = (uint8_t *)malloc(mtu > 0 ? (size_t)mtu : 1);
    if (!o->buf) {
        return 0;
    }
    PacketRecvInterface_Receiver_Init(input, input_handler_done, o);
    PacketPassInterface_Sender_Init(output, output_handler_done, o);
    PacketRecvInterface_Receiver_Recv(input, o->buf);
    return 1;
}

void SinglePacketBuffer_Free(SinglePacketBuffer *o) { free(o->buf); }
