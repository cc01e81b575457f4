#include "engine/flow/PacketPassInterface.h"

static void job_operation(void *user)
{
    PacketPassInterface *i = (PacketPassInterface *)user;
    i->state = PPI_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf, i->buf_len);
}

static void job_requestcancel(void *user)
{
    PacketPassInterface *i = (PacketPassInterface *)user;
    i->handler_requestcancel(i->user_provider);
}

static void job_done(void *user)
{
    PacketPassInterface *i = (PacketPassInterface *)user;
    i->state = PPI_STATE_NONE;
    i->handler_done(i->user_user);
}

void PacketPassInterface_Init(PacketPassInterface *i, int mtu, PacketPassInterface_handler_send handler_operation,
                              void *user, BPendingGroup *pg)
{
    i->mtu = mtu;
    i->handler_operation = handler_operation;
    i->handler_requestcancel = nullptr;
    i->user_provider = user;
    i->handler_done = nullptr;
    i->user_user = nullptr;
    BPending_Init(&i->job_operation, pg, job_operation, i);
    BPending_Init(&i->job_requestcancel, pg, job_requestcancel, i);
    BPending_Init(&i->job_done, pg, job_done, i);
    i->state = PPI_STATE_NONE;
    i->buf = nullptr;
    i->buf_len = 0;
}

void PacketPassInterface_Free(PacketPassInterface *i)
{
    BPending_Free(&i->job_done);
    BPending_Free(&i->job_requestcancel);
    BPending_Free(&i->job_operation);
}

void PacketPassInterface_EnableCancel(PacketPassInterface *i, PacketPassInterface_handler_requestcancel handler)
{
    i->handler_requestcancel = handler;
}

void PacketPassInterface_Done(PacketPassInterface *i)
{
    BPending_Unset(&i->job_requestcancel);
    BPending_Set(&i->job_done);
    i->state = PPI_STATE_DONE_PENDING;
}

void PacketPassInterface_Sender_Init(PacketPassInterface *i, PacketPassInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void PacketPassInterface_Sender_Send(PacketPassInterface *i, uint8_t *data, int data_len)
{
    i->buf = data;
    i->buf_len = data_len;
    BPending_Set(&i->job_operation);
    i->state = PPI_STATE_OPERATION_PENDING;
}

void PacketPassInterface_Sender_RequestCancel(PacketPassInterface *i)
{
    if (i->state == PPI_STATE_BUSY && i->handler_requestcancel) {
        BPending_Set(&i->job_requestcancel);
    }
}
