// Packet pass interface: joins one sender to one receiver of whole packets.
// Every call only records the request and sets a pending job; the other
// side's handler runs from that job, never inside the caller. States: idle
// -> operation pending -> in progress -> done pending -> idle.
// Engine thread only. The interface lives inside the receiver (provider).
#pragma once

#include <stdint.h>

#include "engine/flow/FlowInterfaceCore.h"

typedef void (*PacketPassInterface_handler_send)(void *user, uint8_t *data, int data_len);
typedef void (*PacketPassInterface_handler_requestcancel)(void *user);
typedef void (*PacketPassInterface_handler_done)(void *user);

struct PacketPassInterface : FlowInterfaceCore<PacketPassInterface_handler_send, PacketPassInterface_handler_done> {};

void PacketPassInterface_Init(PacketPassInterface *i, int mtu, PacketPassInterface_handler_send handler_operation,
                              void *user, BPendingGroup *pg);
void PacketPassInterface_Free(PacketPassInterface *i);
void PacketPassInterface_EnableCancel(PacketPassInterface *i, PacketPassInterface_handler_requestcancel handler);
// Provider: finished with the packet.
void PacketPassInterface_Done(PacketPassInterface *i);

void PacketPassInterface_Sender_Init(PacketPassInterface *i, PacketPassInterface_handler_done handler_done, void *user);
// 0 <= data_len <= mtu; the interface must be idle.
void PacketPassInterface_Sender_Send(PacketPassInterface *i, uint8_t *data, int data_len);
void PacketPassInterface_Sender_RequestCancel(PacketPassInterface *i);
static inline int PacketPassInterface_HasCancel(const PacketPassInterface *i)
{
    return i->handler_requestcancel != nullptr;
}
static inline int PacketPassInterface_GetMTU(const PacketPassInterface *i) { return i->mtu; }
