/*
 * Holds received stream bytes in buf from buf_start to buf_start + buf_used. Each completion, on
 * the input or on the output, calls process_data. That either sends one whole frame from the
 * buffer or asks the stream for more bytes into the free tail. Only one of these two operations is
 * outstanding at a time, so the buffer is never written while a frame from it is at the output.
 */
#include "engine/flow/PacketProtoDecoder.h"

#include <stdlib.h>
#include <string.h>

#include "engine/base/BLog.h"
#include "engine/base/ByteOrder.h"
#include "engine/flow/PacketProtoEncoder.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_PacketProtoDecoder

static void process_data(PacketProtoDecoder *enc)
{
    uint8_t *data = enc->buf + enc->buf_start;
    int left = enc->buf_used;
    // A frame's length cannot be read until both header bytes have arrived.
    if (left >= PACKETPROTO_HEADER_LEN) {
        int data_len = bo_read_le16(data);
        if (data_len > enc->output_mtu) {
            BLog(BLOG_NOTICE, "error: packet too large");
            enc->buf_start = 0;
            enc->buf_used = 0;
            // Receiving restarts into the emptied buffer before the error handler is called.
            StreamRecvInterface_Receiver_Recv(enc->input, enc->buf, enc->buf_size);
            enc->handler_error(enc->user);
            return;
        }
        // For example, 7 bytes held and a length of 5: 7 - 2 = 5, so the frame is whole and
        // buf_start moves forward by 7.
        if (left - PACKETPROTO_HEADER_LEN >= data_len) {
            enc->buf_start += PACKETPROTO_HEADER_LEN + data_len;
            enc->buf_used -= PACKETPROTO_HEADER_LEN + data_len;
            PacketPassInterface_Sender_Send(enc->output, data + PACKETPROTO_HEADER_LEN, data_len);
            return;
        }
    }
    // When the held bytes reach the end of the buffer, the partial frame is moved to the front.
    // The buffer holds one header plus MTU, so a frame that passed the MTU check always fits after
    // the move.
    if (enc->buf_start + enc->buf_used == enc->buf_size) {
        memmove(enc->buf, data, (size_t)left);
        enc->buf_start = 0;
    }
    StreamRecvInterface_Receiver_Recv(enc->input, enc->buf + enc->buf_start + enc->buf_used,
                                      enc->buf_size - (enc->buf_start + enc->buf_used));
}

static void input_handler_done(void *user, int data_len)
{
    PacketProtoDecoder *enc = (PacketProtoDecoder *)user;
    enc->buf_used += data_len;
    process_data(enc);
}

static void output_handler_done(void *user)
{
    PacketProtoDecoder *enc = (PacketProtoDecoder *)user;
    process_data(enc);
}

int PacketProtoDecoder_Init(PacketProtoDecoder *enc, StreamRecvInterface *input, PacketPassInterface *output,
                            BPendingGroup *, void *user, PacketProtoDecoder_handler_error handler_error)
{
    enc->input = input;
    enc->output = output;
    enc->user = user;
    enc->handler_error = handler_error;
    StreamRecvInterface_Receiver_Init(input, input_handler_done, enc);
    PacketPassInterface_Sender_Init(output, output_handler_done, enc);
    enc->output_mtu = PacketPassInterface_GetMTU(output);
    // Clamped, so the buffer and the length check never go beyond the protocol's largest payload.
    if (enc->output_mtu > PACKETPROTO_MAXPAYLOAD) {
        enc->output_mtu = PACKETPROTO_MAXPAYLOAD;
    }
    enc->buf_size = PACKETPROTO_HEADER_LEN + enc->output_mtu;
    enc->buf_start = 0;
    enc->buf_used = 0;
    enc->buf = (uint8_t *)malloc((size_t)enc->buf_size);
    if (!enc->buf) {
        return 0;
    }
    // The first receive may fill the whole buffer.
    StreamRecvInterface_Receiver_Recv(enc->input, enc->buf, enc->buf_size);
    return 1;
}

void PacketProtoDecoder_Free(PacketProtoDecoder *enc) { free(enc->buf); }
