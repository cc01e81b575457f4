#include "engine/flow/StreamRecvInterface.h"

static void job_operation(void *user)
{
    StreamRecvInterface *i = (StreamRecvInterface *)user;
    i->state = SRI_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_requestcancel(void *user)
{
    StreamRecvInterface *i = (StreamRecvInterface *)user;
    i->handler_requestcancel(i->user_provider);
}

static void job_done(void *user)
{
    StreamRecvInterface *i = (StreamRecvInterface *)user;
    i->state = SRI_STATE_NONE;
    i->handler_done(i->user_user, i->result);
}

void StreamRecvInterface_Init(StreamRecvInterface *i, StreamRecvInterface_handler_operation handler_operation, void *user, BPendingGroup *pg)
{
    i->handler_operation = handler_operation;
    i->handler_requestcancel = nullptr;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BPending_Init(&i->job_operation, pg, job_operation, i);
    BPending_Init(&i->job_requestcancel, pg, job_requestcancel, i);
    BPending_Init(&i->job_done, pg, job_done, i);
    i->state = SRI_STATE_NONE;
    i->buf = nullptr;
    i->buf_len = 0;
    i->result = 0;
}

void StreamRecvInterface_Free(StreamRecvInterface *i)
{
    BPending_Free(&i->job_done);
    BPending_Free(&i->job_requestcancel);
    BPending_Free(&i->job_operation);
}

void StreamRecvInterface_EnableCancel(StreamRecvInterface *i, StreamRecvInterface_handler_requestcancel handler) { i->handler_requestcancel = handler; }

void StreamRecvInterface_Done(StreamRecvInterface *i, int data_len)
{
    i->result = data_len;
    BPending_Unset(&i->job_requestcancel);
    BPending_Set(&i->job_done);
    i->state = SRI_STATE_DONE_PENDING;
}

void StreamRecvInterface_Receiver_Init(StreamRecvInterface *i, StreamRecvInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamRecvInterface_Receiver_Recv(StreamRecvInterface *i, uint8_t *data, int data_avail)
{
    i->buf = data;
    i->buf_len = data_avail;
    BPending_Set(&i->job_operation);
    i->state = SRI_STATE_OPERATION_PENDING;
}

void StreamRecvInterface_Receiver_RequestCancel(StreamRecvInterface *i)
{
    if (i->state == SRI_STATE_BUSY && i->handler_requestcancel) {
        BPending_Set(&i->job_requestcancel);
    }
}
