// Packet receive interface: the receiver asks for one packet into a buffer of
// MTU bytes; the provider reports done with the packet's length.
// Every call only records the request and sets a pending job; the other
// side's handler runs from that job. Engine thread only. The interface lives
// inside its provider.
#pragma once

#include <stdint.h>

#include "engine/flow/FlowInterfaceCore.h"

typedef void (*PacketRecvInterface_handler_operation)(void *user, uint8_t *data);
typedef void (*PacketRecvInterface_handler_requestcancel)(void *user);
typedef void (*PacketRecvInterface_handler_done)(void *user, int data_len);

struct PacketRecvInterface
    : FlowInterfaceCore<PacketRecvInterface_handler_operation, PacketRecvInterface_handler_done> {};

void PacketRecvInterface_Init(PacketRecvInterface *i, int mtu, PacketRecvInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg);
void PacketRecvInterface_Free(PacketRecvInterface *i);
void PacketRecvInterface_EnableCancel(PacketRecvInterface *i, PacketRecvInterface_handler_requestcancel handler);
// Provider: the operation is finished.
void PacketRecvInterface_Done(PacketRecvInterface *i, int data_len);

void PacketRecvInterface_Receiver_Init(PacketRecvInterface *i, PacketRecvInterface_handler_done handler_done,
                                       void *user);
// data has room for mtu bytes; the interface must be idle.
void PacketRecvInterface_Receiver_Recv(PacketRecvInterface *i, uint8_t *data);
void PacketRecvInterface_Receiver_RequestCancel(PacketRecvInterface *i);
static inline int PacketRecvInterface_HasCancel(const PacketRecvInterface *i)
{
    return i->handler_requestcancel != nullptr;
}
static inline int PacketRecvInterface_GetMTU(const PacketRecvInterface *i) { return i->mtu; }
