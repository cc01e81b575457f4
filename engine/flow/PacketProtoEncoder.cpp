/*
 * When the output's receiver offers a buffer, the input is asked to fill it starting 2 bytes in.
 * When the input is done, the packet's length is written little-endian into those 2 bytes and the
 * output is reported done with header plus data. The output's MTU is therefore the input's MTU +
 * 2.
 */
#include "engine/flow/PacketProtoEncoder.h"

#include "engine/base/ByteOrder.h"

static void output_handler_recv(void *user, uint8_t *data)
{
    PacketProtoEncoder *enc = (PacketProtoEncoder *)user;
    enc->output_packet = data;
    PacketRecvInterface_Receiver_Recv(enc->input, data + PACKETPROTO_HEADER_LEN);
}

static void input_handler_done(void *user, int in_len)
{
    PacketProtoEncoder *enc = (PacketProtoEncoder *)user;
    bo_write_le16(enc->output_packet, (uint16_t)in_len);
    enc->output_packet = nullptr;
    // A 10-byte packet is reported as 12 bytes, with the bytes 10 and 0 in front.
    PacketRecvInterface_Done(&enc->output, PACKETPROTO_HEADER_LEN + in_len);
}

void PacketProtoEncoder_Init(PacketProtoEncoder *enc, PacketRecvInterface *input, BPendingGroup *pg)
{
    enc->input = input;
    PacketRecvInterface_Receiver_Init(input, input_handler_done, enc);
    PacketRecvInterface_Init(&enc->output, PACKETPROTO_HEADER_LEN + PacketRecvInterface_GetMTU(input),
                             output_handler_recv, enc, pg);
    enc->output_packet = nullptr;
}

void PacketProtoEncoder_Free(PacketProtoEncoder *enc) { PacketRecvInterface_Free(&enc->output); }

PacketRecvInterface *PacketProtoEncoder_GetOutput(PacketProtoEncoder *enc) { return &enc->output; }
