/*
 * Turns each packet from the input into one or more stream sends. input_handler_send records the
 * packet. send_data sends whatever has not yet gone, and output_handler_done advances past the
 * bytes the stream accepted and loops back. Once every byte is sent, done is reported on the
 * input. in_len stays -1 between packets.
 */
#include "engine/flow/PacketStreamSender.h"

static void send_data(PacketStreamSender *s)
{
    // For example, the stream takes 60 bytes of a 100-byte packet: in_used becomes 60, and the
    // next send is the 40 bytes at in + 60. A zero-length packet is reported done at once and
    // never reaches the stream, which needs a length above 0.
    if (s->in_used < s->in_len) {
        StreamPassInterface_Sender_Send(s->output, s->in + s->in_used, s->in_len - s->in_used);
    } else {
        // The sender is marked idle before Done, so a new packet can arrive.
        s->in_len = -1;
        PacketPassInterface_Done(&s->input);
    }
}

static void input_handler_send(void *user, uint8_t *data, int data_len)
{
    PacketStreamSender *s = (PacketStreamSender *)user;
    s->in_len = data_len;
    s->in = data;
    s->in_used = 0;
    send_data(s);
}

static void output_handler_done(void *user, int data_len)
{
    PacketStreamSender *s = (PacketStreamSender *)user;
    s->in_used += data_len;
    send_data(s);
}

void PacketStreamSender_Init(PacketStreamSender *s, StreamPassInterface *output, int mtu, BPendingGroup *pg)
{
    s->output = output;
    StreamPassInterface_Sender_Init(output, output_handler_done, s);
    PacketPassInterface_Init(&s->input, mtu, input_handler_send, s, pg);
    s->in_len = -1;
    s->in = nullptr;
    s->in_used = 0;
}

void PacketStreamSender_Free(PacketStreamSender *s) { PacketPassInterface_Free(&s->input); }

PacketPassInterface *PacketStreamSender_GetInput(PacketStreamSender *s) { return &s->input; }
