#include "engine/flow/PacketRecvInterface.h"

static void job_operation(void *user)
{
    PacketRecvInterface *i = (PacketRecvInterface *)user;
    i->state = PRI_STATE_BUSY;
    i->handler_operation(i->user_provider, i->buf);
}

static void job_requestcancel(void *user)
{
    PacketRecvInterface *i = (PacketRecvInterface *)user;
    i->handler_requestcancel(i->user_provider);
}

static void job_done(void *user)
{
    PacketRecvInterface *i = (PacketRecvInterface *)user;
    i->state = PRI_STATE_NONE;
    i->handler_done(i->user_user, i->result);
}

void PacketRecvInterface_Init(PacketRecvInterface *i, int mtu, PacketRecvInterface_handler_operation handler_operation, void *user, BPendingGroup *pg)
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
    i->state = PRI_STATE_NONE;
    i->buf = nullptr;
    i->buf_len = 0;
    i->result = 0;
}

void PacketRecvInterface_Free(PacketRecvInterface *i)
{
    BPending_Free(&i->job_done);
    BPending_Free(&i->job_requestcancel);
    BPending_Free(&i->job_operation);
}

void PacketRecvInterface_EnableCancel(PacketRecvInterface *i, PacketRecvInterface_handler_requestcancel handler) { i->handler_requestcancel = handler; }

void PacketRecvInterface_Done(PacketRecvInterface *i, int data_len)
{
    i->result = data_len;
    BPending_Unset(&i->job_requestcancel);
    BPending_Set(&i->job_done);
    i->state = PRI_STATE_DONE_PENDING;
}

void PacketRecvInterface_Receiver_Init(PacketRecvInterface *i, PacketRecvInterface_handler_done handler_done, void *user)
{
    i->handler_done = handler_done;
    i->user_user = user;
}

void PacketRecvInterface_Receiver_Recv(PacketRecvInterface *i, uint8_t *data)
{
    i->buf = data;
    BPending_Set(&i->job_operation);
    i->state = PRI_STATE_OPERATION_PENDING;
}

void PacketRecvInterface_Receiver_RequestCancel(PacketRecvInterface *i)
{
    if (i->state == PRI_STATE_BUSY && i->handler_requestcancel) {
        BPending_Set(&i->job_requestcancel);
    }
}
