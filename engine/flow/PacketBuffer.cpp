/*
 * Packets are written where find_write_pos finds room for a full MTU. The input's done handler
 * stores the length word and moves end forward, and the output's done handler moves start past the
 * packet it sent. The read position goes back to 0 when start reaches wrap. Only one receive and
 * one send are ever outstanding, and each completion tries to start the next of both.
 */
#include "engine/flow/PacketBuffer.h"

#include <limits.h>
#include <stdlib.h>

// Rounds bytes up to whole words: 0 bytes gives 0 words, 5 bytes gives 2.
static int data_words(int len) { return (len + 3) / 4; }

// Word index where a full-MTU packet can go, or -1. May wrap the ring.
static int find_write_pos(PacketBuffer *b)
{
    // With nothing stored, every word is free again, so positions are reset and the next packet
    // starts at word 0.
    if (b->count == 0) {
        b->start = b->end = 0;
        b->wrapped = 0;
        b->wrap = b->ring_words;
        return b->ring_words >= b->mtu_words ? 0 : -1;
    }
    if (!b->wrapped) {
        if (b->ring_words - b->end >= b->mtu_words) {
            return b->end;
        }
        // Words before start have already been sent. Moving end to 0 turns the old end into wrap,
        // where reading jumps back to 0.
        if (b->start >= b->mtu_words) {
            b->wrap = b->end;
            b->wrapped = 1;
            b->end = 0;
            return 0;
        }
        return -1;
    }
    // While wrapped, the only free words are those between end and start.
    return (b->start - b->end >= b->mtu_words) ? b->end : -1;
}

static void try_ask_input(PacketBuffer *b)
{
    if (b->input_busy) {
        return;
    }
    int pos = find_write_pos(b);
    if (pos < 0) {
        return;
    }
    b->write_pos = pos;
    b->input_busy = 1;
    // Data goes one word after pos, which leaves the first word for the length that is written
    // once the packet is done.
    PacketRecvInterface_Receiver_Recv(b->input, (uint8_t *)&b->ring[pos + 1]);
}

static void send_oldest(PacketBuffer *b)
{
    int len = (int)b->ring[b->start];
    b->output_busy = 1;
    PacketPassInterface_Sender_Send(b->output, (uint8_t *)&b->ring[b->start + 1], len);
}

static void input_handler_done(void *user, int in_len)
{
    PacketBuffer *b = (PacketBuffer *)user;
    b->input_busy = 0;
    b->ring[b->write_pos] = (uint32_t)in_len;
    // With write_pos 4 and 10 bytes, the length sits at word 4, the data takes words 5 to 7, and
    // end becomes 8.
    b->end = b->write_pos + 1 + data_words(in_len);
    b->count++;
    // The output is idle only when nothing else is stored, so this packet is the one at start.
    if (!b->output_busy) {
        send_oldest(b);
    }
    try_ask_input(b);
}

static void output_handler_done(void *user)
{
    PacketBuffer *b = (PacketBuffer *)user;
    b->output_busy = 0;
    b->start += 1 + data_words((int)b->ring[b->start]);
    b->count--;
    // Reaching wrap means the packets before the ring's end have all been sent, so reading goes on
    // from word 0.
    if (b->wrapped && b->start == b->wrap) {
        b->start = 0;
        b->wrapped = 0;
        b->wrap = b->ring_words;
    }
    if (b->count > 0) {
        send_oldest(b);
    }
    try_ask_input(b);
}

int PacketBuffer_Init(PacketBuffer *b, PacketRecvInterface *input, PacketPassInterface *output, int num_packets,
                      BPendingGroup *)
{
    b->input = input;
    b->output = output;
    b->input_mtu = PacketRecvInterface_GetMTU(input);
    // The MTU limit keeps len + 3 in data_words from overflowing.
    if (num_packets <= 0 || b->input_mtu < 0 || b->input_mtu > INT_MAX - 3) {
        return 0;
    }
    b->mtu_words = 1 + data_words(b->input_mtu);
    // With an MTU of 10 bytes, mtu_words is 1 + 3 = 4, so 2 packets give 3 * 4 = 12 words.
    long long words = (long long)(num_packets + 1LL) * b->mtu_words;
    // Keeps the ring's byte size, words * 4, within an int.
    if (words > INT_MAX / 4) {
        return 0;
    }
    b->ring_words = (int)words;
    b->ring = (uint32_t *)malloc((size_t)b->ring_words * sizeof(uint32_t));
    if (!b->ring) {
        return 0;
    }
    b->wrap = b->ring_words;
    b->wrapped = 0;
    b->start = b->end = 0;
    b->count = 0;
    b->input_busy = 0;
    b->output_busy = 0;
    PacketRecvInterface_Receiver_Init(input, input_handler_done, b);
    PacketPassInterface_Sender_Init(output, output_handler_done, b);
    // The ring is empty, so the input is asked for a packet at word 0 straight away.
    try_ask_input(b);
    return 1;
}

void PacketBuffer_Free(PacketBuffer *b) { free(b->ring); }
