/*
 * Binds the packet receive interface to the shared flow core. The core stores each request and
 * runs one of the two job functions below to deliver it to the other side. The receiver and
 * provider wrappers only forward to the core. A receive request carries no length, so the provider
 * learns the buffer's capacity from the MTU alone.
 */
#include "engine/flow/PacketRecvInterface.h"

#include <type_traits>

// Owners reach themselves from an embedded interface with offsetof.
static_assert(std::is_standard_layout_v<PacketRecvInterface>);

static void job_operation(void *user)
{
    PacketRecvInterface *i = (PacketRecvInterface *)user;
    // The state becomes busy before the provider's handler runs and returns to none before the
    // receiver's done handler runs, so each handler already sees the new state.
    i->state = FLOW_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf);
}

static void job_done(void *user)
{
    PacketRecvInterface *i = (PacketRecvInterface *)user;
    i->state = FLOW_STATE_NONE;
    // result is the packet length that the provider passed to Done.
    i->handler_done(i->user_user, i->result);
}

void PacketRecvInterface_Init(PacketRecvInterface *i, int mtu, PacketRecvInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg)
{
    FlowInterfaceCore_Init(i, mtu, handler_operation, user, pg, job_operation, job_done);
}

void PacketRecvInterface_Free(PacketRecvInterface *i) { FlowInterfaceCore_Free(i); }

void PacketRecvInterface_EnableCancel(PacketRecvInterface *i, PacketRecvInterface_handler_requestcancel handler)
{
    i->handler_requestcancel = handler;
}

void PacketRecvInterface_Done(PacketRecvInterface *i, int data_len) { FlowInterfaceCore_Done(i, data_len); }

void PacketRecvInterface_Receiver_Init(PacketRecvInterface *i, PacketRecvInterface_handler_done handler_done,
                                       void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

// The core is given 0 as the length; only the buffer pointer reaches the provider.
void PacketRecvInterface_Receiver_Recv(PacketRecvInterface *i, uint8_t *data) { FlowInterfaceCore_Start(i, data, 0); }

void PacketRecvInterface_Receiver_RequestCancel(PacketRecvInterface *i) { FlowInterfaceCore_RequestCancel(i); }
