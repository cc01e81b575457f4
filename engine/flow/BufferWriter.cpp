/*
 * Saves the buffer that the output's receiver offers through the recv handler so that StartPacket
 * can hand it out. EndPacket then reports how long the packet is, so each packet goes through
 * offer, StartPacket and EndPacket in that order.
 */
#include "engine/flow/BufferWriter.h"

static void output_handler_recv(void *user, uint8_t *data)
{
    BufferWriter *o = (BufferWriter *)user;
    o->out_have = 1;
    o->out = data;
}

void BufferWriter_Init(BufferWriter *o, int mtu, BPendingGroup *pg)
{
    PacketRecvInterface_Init(&o->recv_interface, mtu, output_handler_recv, o, pg);
    o->out_have = 0;
    o->out = nullptr;
}

void BufferWriter_Free(BufferWriter *o) { PacketRecvInterface_Free(&o->recv_interface); }

PacketRecvInterface *BufferWriter_GetOutput(BufferWriter *o) { return &o->recv_interface; }

int BufferWriter_StartPacket(BufferWriter *o, uint8_t **buf)
{
    if (!o->out_have) {
        return 0;
    }
    if (buf) {
        *buf = o->out;
    }
    return 1;
}

void BufferWriter_EndPacket(BufferWriter *o, int len)
{
    // Cleared before Done so that StartPacket returns 0 until the receiver offers its next buffer.
    o->out_have = 0;
    PacketRecvInterface_Done(&o->recv_interface, len);
}
