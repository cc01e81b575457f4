/*
 * Binds the stream pass interface to the shared flow core. Send stores the sender's bytes and
 * length. The operation job hands them to the provider, and the done job hands the sender the
 * count the provider accepted. Init passes 0 as the MTU, because a stream send carries its own
 * length.
 */
#include "engine/flow/StreamPassInterface.h"

#include <type_traits>

// Owners reach themselves from an embedded interface with offsetof.
static_assert(std::is_standard_layout_v<StreamPassInterface>);

static void job_operation(void *user)
{
    StreamPassInterface *i = (StreamPassInterface *)user;
    i->state = FLOW_STATE_BUSY;
    // buf_len is the data_len recorded by Send.
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_done(void *user)
{
    StreamPassInterface *i = (StreamPassInterface *)user;
    i->state = FLOW_STATE_NONE;
    // result is the count the provider gave to Done, which may be less than the length sent; the
    // sender then sends the rest.
    i->handler_done(i->user_user, i->result);
}

void StreamPassInterface_Init(StreamPassInterface *i, StreamPassInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg)
{
    // The MTU is set to 0 here; lengths come with each Send.
    FlowInterfaceCore_Init(i, 0, handler_operation, user, pg, job_operation, job_done);
}

void StreamPassInterface_Free(StreamPassInterface *i) { FlowInterfaceCore_Free(i); }

void StreamPassInterface_EnableCancel(StreamPassInterface *i, StreamPassInterface_handler_requestcancel handler)
{
    i->handler_requestcancel = handler;
}

void StreamPassInterface_Done(StreamPassInterface *i, int data_len) { FlowInterfaceCore_Done(i, data_len); }

void StreamPassInterface_Sender_Init(StreamPassInterface *i, StreamPassInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamPassInterface_Sender_Send(StreamPassInterface *i, uint8_t *data, int data_len)
{
    FlowInterfaceCore_Start(i, data, data_len);
}

void StreamPassInterface_Sender_RequestCancel(StreamPassInterface *i) { FlowInterfaceCore_RequestCancel(i); }
