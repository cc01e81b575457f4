/*
 * Turns the shared flow core into the packet pass interface. Here the typed job functions move the
 * state and call the receiver's send handler or the sender's done handler with the recorded buffer
 * and length. Done carries no result.
 */
#include "engine/flow/PacketPassInterface.h"

#include <type_traits>

// Owners reach themselves from an embedded interface with offsetof.
static_assert(std::is_standard_layout_v<PacketPassInterface>);

static void job_operation(void *user)
{
    PacketPassInterface *i = (PacketPassInterface *)user;
    // Set to busy before the handler runs, so that Done and RequestCancel called from inside the
    // handler see a send in progress.
    i->state = FLOW_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_done(void *user)
{
    PacketPassInterface *i = (PacketPassInterface *)user;
    // Set to idle before the sender's handler runs, so the sender may call Send again from inside
    // it.
    i->state = FLOW_STATE_NONE;
    i->handler_done(i->user_user);
}

void PacketPassInterface_Init(PacketPassInterface *i, int mtu, PacketPassInterface_handler_send handler_operation,
                              void *user, BPendingGroup *pg)
{
    FlowInterfaceCore_Init(i, mtu, handler_operation, user, pg, job_operation, job_done);
}

void PacketPassInterface_Free(PacketPassInterface *i) { FlowInterfaceCore_Free(i); }

void PacketPassInterface_EnableCancel(PacketPassInterface *i, PacketPassInterface_handler_requestcancel handler)
{
    i->handler_requestcancel = handler;
}

void PacketPassInterface_Done(PacketPassInterface *i) { FlowInterfaceCore_Done(i, 0); }

void PacketPassInterface_Sender_Init(PacketPassInterface *i, PacketPassInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void PacketPassInterface_Sender_Send(PacketPassInterface *i, uint8_t *data, int data_len)
{
    FlowInterfaceCore_Start(i, data, data_len);
}

void PacketPassInterface_Sender_RequestCancel(PacketPassInterface *i) { FlowInterfaceCore_RequestCancel(i); }
