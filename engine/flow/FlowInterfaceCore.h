// State machine shared by the packet/stream pass/receive interfaces: idle ->
// operation pending -> busy -> done pending -> idle, with one pending job each
// for the operation, the cancel request and the done report. Each interface
// derives from the core, adds no fields of its own (so it stays
// standard-layout and its fields stay plain members) and supplies its own
// operation and done jobs, which call the typed handlers directly. Everything
// here is inline: an interface call costs what it did with its own copy. The
// core allocates nothing. Engine thread only.
#pragma once

#include <stdint.h>

#include "engine/system/BPending.h"

#define FLOW_STATE_NONE 1
#define FLOW_STATE_OPERATION_PENDING 2
#define FLOW_STATE_BUSY 3
#define FLOW_STATE_DONE_PENDING 4

typedef void (*FlowInterfaceCore_handler_requestcancel)(void *user);

template <class OperationHandler, class DoneHandler>
struct FlowInterfaceCore {
    int mtu;  // packet interfaces only; stream interfaces leave it 0
    OperationHandler handler_operation;
    FlowInterfaceCore_handler_requestcancel handler_requestcancel;  // null: no cancel support
    void *user_provider;
    DoneHandler handler_done;
    void *user_user;
    BPending job_operation;
    BPending job_requestcancel;
    BPending job_done;
    int state;
    uint8_t *buf;
    int buf_len;
    int result;
};

template <class I>
void FlowInterfaceCore_JobRequestCancel(void *user)
{
    I *i = (I *)user;
    i->handler_requestcancel(i->user_provider);
}

// job_operation and job_done run with i as their argument.
template <class I, class OperationHandler>
void FlowInterfaceCore_Init(I *i, int mtu, OperationHandler handler_operation, void *user_provider, BPendingGroup *pg,
                            BPending_handler job_operation, BPending_handler job_done)
{
    i->mtu = mtu;
    i->handler_operation = handler_operation;
    i->handler_requestcancel = nullptr;
    i->user_provider = user_provider;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BPending_Init(&i->job_operation, pg, job_operation, i);
    BPending_Init(&i->job_requestcancel, pg, FlowInterfaceCore_JobRequestCancel<I>, i);
    BPending_Init(&i->job_done, pg, job_done, i);
    i->state = FLOW_STATE_NONE;
    i->buf = nullptr;
    i->buf_len = 0;
    i->result = 0;
}

template <class I>
void FlowInterfaceCore_Free(I *i)
{
    BPending_Free(&i->job_done);
    BPending_Free(&i->job_requestcancel);
    BPending_Free(&i->job_operation);
}

// Sender/receiver side: starts an operation on buf; the interface must be idle.
template <class I>
inline void FlowInterfaceCore_Start(I *i, uint8_t *buf, int buf_len)
{
    i->buf = buf;
    i->buf_len = buf_len;
    BPending_Set(&i->job_operation);
    i->state = FLOW_STATE_OPERATION_PENDING;
}

// Provider side: the operation is finished with result.
template <class I>
inline void FlowInterfaceCore_Done(I *i, int result)
{
    i->result = result;
    BPending_Unset(&i->job_requestcancel);
    BPending_Set(&i->job_done);
    i->state = FLOW_STATE_DONE_PENDING;
}

// Only a busy operation with cancel support can be asked to stop.
template <class I>
inline void FlowInterfaceCore_RequestCancel(I *i)
{
    if (i->state == FLOW_STATE_BUSY && i->handler_requestcancel) {
        BPending_Set(&i->job_requestcancel);
    }
}
