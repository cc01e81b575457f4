/*
 * Records the input's current packet in in/in_len and forwards it to the attached output if there
 * is one. The output's done handler clears the record and finishes the input. ConnectOutput
 * resends any packet still recorded, so the packet that arrived before an output was attached, or
 * the one that was at a detached output, is not lost.
 */
#include "engine/flow/PacketPassConnector.h"

static void input_handler_send(void *user, uint8_t *data, int data_len)
{
    PacketPassConnector *o = (PacketPassConnector *)user;
    o->in_len = data_len;
    o->in = data;
    if (o->output) {
        PacketPassInterface_Sender_Send(o->output, o->in, o->in_len);
    }
}

static void output_handler_done(void *user)
{
    PacketPassConnector *o = (PacketPassConnector *)user;
    // Cleared before the input is finished, so a later ConnectOutput does not send the delivered
    // packet again.
    o->in_len = -1;
    PacketPassInterface_Done(&o->input);
}

void PacketPassConnector_Init(PacketPassConnector *o, int mtu, BPendingGroup *pg)
{
    o->input_mtu = mtu;
    PacketPassInterface_Init(&o->input, mtu, input_handler_send, o, pg);
    o->in_len = -1;
    o->in = nullptr;
    o->output = nullptr;
}

void PacketPassConnector_Free(PacketPassConnector *o) { PacketPassInterface_Free(&o->input); }

PacketPassInterface *PacketPassConnector_GetInput(PacketPassConnector *o) { return &o->input; }

void PacketPassConnector_ConnectOutput(PacketPassConnector *o, PacketPassInterface *output)
{
    o->output = output;
    PacketPassInterface_Sender_Init(output, output_handler_done, o);
    // in_len of 0 or more means a packet is recorded but not yet reported done.
    if (o->in_len >= 0) {
        PacketPassInterface_Sender_Send(o->output, o->in, o->in_len);
    }
}

void PacketPassConnector_DisconnectOutput(PacketPassConnector *o) { o->output = nullptr; }
