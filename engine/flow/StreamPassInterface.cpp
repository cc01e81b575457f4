#include "engine/flow/StreamPassInterface.h"

static void job_operation(void *user)
{
    StreamPassInterface *i = (StreamPassInterface *)user;
    i->state = SPI_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_requestcancel(void *user)
{
    StreamPassInterface *i = (StreamPassInterface *)user;
    i->handler_requestcancel(i->user_provider);
}

static void job_done(void *user)
{
    StreamPassInterface *i = (StreamPassInterface *)user;
    i->state = SPI_STATE_NONE;
    i->handler_done(i->user_user, i->result);
}

void StreamPassInterface_Init(StreamPassInterface *i, StreamPassInterface_handler_operation handler_operation, void *user, BPendingGroup *pg)
{
    i->handler_operation = handler_operation;
    i->handler_requestcancel = nullptr;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BPending_Init(&i->job_operation, pg, job_operation, i);
    BPending_Init(&i->job_requestcancel, pg, job_requestcancel, i);
    BPending_Init(&i->job_done, pg, job_done, i);
    i->state = SPI_STATE_NONE;
    i->buf = nullptr;
    i->buf_len = 0;
    i->result = 0;
}

void StreamPassInterface_Free(StreamPassInterface *i)
{
    BPending_Free(&i->job_done);
    BPending_Free(&i->job_requestcancel);
    BPending_Free(&i->job_operation);
}

void StreamPassInterface_EnableCancel(StreamPassInterface *i, StreamPassInterface_handler_requestcancel handler) { i->handler_requestcancel = handler; }

void StreamPassInterface_Done(StreamPassInterface *i, int data_len)
{
    i->result = data_len;
    BPending_Unset(&i->job_requestcancel);
    BPending_Set(&i->job_done);
    i->state = SPI_STATE_DONE_PENDING;
}

void StreamPassInterface_Sender_Init(StreamPassInterface *i, StreamPassInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void StreamPassInterface_Sender_Send(StreamPassInterface *i, uint8_t *data, int data_len)
{
    i->buf = data;
    i->buf_len = data_len;
    BPending_Set(&i->job_operation);
    i->state = SPI_STATE_OPERATION_PENDING;
}

void StreamPassInterface_Sender_RequestCancel(StreamPassInterface *i)
{
    if (i->state == SPI_STATE_BUSY && i->handler_requestcancel) {
        BPending_Set(&i->job_requestcancel);
    }
}
