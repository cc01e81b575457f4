/*
 * Binds the stream receive interface to the shared flow core. Recv stores the receiver's buffer
 * and its capacity. The operation job offers them to the provider, and the done job reports how
 * many bytes the provider wrote. Init passes 0 as the MTU, because every Recv states its own
 * capacity.
 */
#include "engine/flow/StreamRecvInterface.h"

#include <type_traits>

// Owners reach themselves from an embedded interface with offsetof.
static_assert(std::is_standard_layout_v<StreamRecvInterface>);

static void job_operation(void *user)
{
    StreamRecvInterface *i = (StreamRecvInterface *)user;
    i->state = FLOW_STATE_BUSY;
    // buf_len is the data_avail recorded by Recv, which is the most the provider may write.
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_done(void *user)
{
    StreamRecvInterface *i = (StreamRecvInterface *)user;
    i->state = FLOW_STATE_NONE;
    // result is the count passed to Done; the receiver asks again for the remainder if it needs
    // more.
    i->handler_done(i->user_user, i->result);
}

void StreamRecvInterface_Init(StreamRecvInterface *i, StreamRecvInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg)
{
    FlowInterfaceCore_Init(i, 0, handler_operation, user, pg, job_operation, job_done);
}

void StreamRecvInterface_Free(StreamRecvInterface *i) { FlowInterfaceCore_Free(i); }

void StreamRecvInterface_EnableCancel(StreamRecvInterface *i, StreamRecvInterface_handler_requestcancel handler)
{
    i->handler_requestcancel = handler;
}

void StreamRecvInterface_Done(StreamRecvInterface *i, int data_len) { FlowInterfaceCore_Done(i, data_len); }

void StreamRecvInterface_Receiver_Init(StreamRecvInterface *i, StreamRecvInterface_handler_done handler_done,
                                       void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamRecvInterface_Receiver_Recv(StreamRecvInterface *i, uint8_t *data, int data_avail)
{
    // The capacity is stored in the same slot as a stream send's length.
    FlowInterfaceCore_Start(i, data, data_avail);
}

void StreamRecvInterface_Receiver_RequestCancel(StreamRecvInterface *i) { FlowInterfaceCore_RequestCancel(i); }
