/*
 * Wraps a connected socket taken from a BConnector in two stream interfaces whose send and receive
 * requests start overlapped operations on the socket's completion handle. Each direction has its
 * own BReactorIOCPOverlapped. Its handler clears that direction's busy flag, then either finishes
 * the interface request or reports an event through the user handler. connection_abort closes the
 * socket and drops both overlapped entries, and the aborted flag makes later frees skip it.
 */
#include "engine/system/BConnection.h"

#include <errno.h>
#include <unistd.h>

#include "engine/base/BLog.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BConnection

static void send_olap_handler(void *user, int event, size_t bytes)
{
    BConnection *o = (BConnection *)user;
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->send.olap);
        return;
    }
    // busy is cleared before any handler runs, so a handler that frees the send side does not
    // abort a connection whose send already ended.
    o->send.busy = 0;
    if (event == BREACTOR_IOCP_EVENT_FAILED) {
        BLog(BLOG_ERROR, "sending failed");
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    StreamPassInterface_Done(&o->send.iface, (int)bytes);
}

static void recv_olap_handler(void *user, int event, size_t bytes)
{
    BConnection *o = (BConnection *)user;
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->recv.olap);
        return;
    }
    o->recv.busy = 0;
    if (event == BREACTOR_IOCP_EVENT_FAILED) {
        BLog(BLOG_ERROR, "receiving failed");
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    // A successful receive of zero bytes means the peer closed its sending side; only the event is
    // reported and the interface request is left unfinished.
    if (bytes == 0) {
        o->recv.closed = 1;
        o->handler(o->user, BCONNECTION_EVENT_RECVCLOSED);
        return;
    }
    StreamRecvInterface_Done(&o->recv.iface, (int)bytes);
}

int BConnection_Init(BConnection *o, BConnector *connector, BReactor *reactor, void *user, BConnection_handler handler)
{
    o->reactor = reactor;
    o->user = user;
    o->handler = handler;
    o->sock = connector->sock;
    // The descriptor moves to this object's own port handle.
    CompletionHandle_Free(&connector->handle);
    // With sock at -1 the connector's own free no longer closes the socket, and freeing its
    // overlapped entry keeps its connect result from reaching the connector's handler.
    connector->sock = -1;
    BReactorIOCPOverlapped_Free(&connector->olap);
    if (!CompletionHandle_Init(&o->handle, BReactor_GetIOCP(reactor), o->sock, 1)) {
        BLog(BLOG_ERROR, "CreateIoCompletionPort failed");
        // The connector no longer holds the socket, so it is closed here on failure.
        close(o->sock);
        return 0;
    }
    BReactorIOCPOverlapped_Init(&o->send.olap, reactor, o, send_olap_handler);
    BReactorIOCPOverlapped_Init(&o->recv.olap, reactor, o, recv_olap_handler);
    o->aborted = 0;
    o->send.inited = 0;
    o->send.busy = 0;
    o->recv.inited = 0;
    o->recv.busy = 0;
    o->recv.closed = 0;
    return 1;
}

static void connection_abort(BConnection *o)
{
    // Cancelled operations never complete, so the waits for the busy receive
    // and send end at once.
    CompletionHandle_Free(&o->handle);
    if (close(o->sock) < 0) {
        BLog(BLOG_ERROR, "closesocket failed");
    }
    o->sock = -1;
    // The busy flags are cleared here because the cancelled operations never complete and so never
    // clear them.
    o->recv.busy = 0;
    o->send.busy = 0;
    BReactorIOCPOverlapped_Free(&o->recv.olap);
    BReactorIOCPOverlapped_Free(&o->send.olap);
    o->aborted = 1;
}

void BConnection_Free(BConnection *o)
{
    if (!o->aborted) {
        connection_abort(o);
    }
}

void BConnection_SetHandlers(BConnection *o, void *user, BConnection_handler handler)
{
    o->user = user;
    o->handler = handler;
}

static void send_if_handler_send(void *user, uint8_t *data, int data_len)
{
    BConnection *o = (BConnection *)user;
    if (!CompletionHandle_StartWrite(&o->handle, &o->send.olap.olap, data, (size_t)data_len)) {
        BLog(BLOG_ERROR, "WSASend failed (%d)", errno);
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    // busy is set only after the write started; a failed start reports an error and leaves it
    // clear.
    o->send.busy = 1;
    o->send.busy_data_len = data_len;
}

static void recv_if_handler_recv(void *user, uint8_t *data, int data_avail)
{
    BConnection *o = (BConnection *)user;
    if (!CompletionHandle_StartRead(&o->handle, &o->recv.olap.olap, data, (size_t)data_avail)) {
        BLog(BLOG_ERROR, "WSARecv failed (%d)", errno);
        o->handler(o->user, BCONNECTION_EVENT_ERROR);
        return;
    }
    o->recv.busy = 1;
    o->recv.busy_data_len = data_avail;
}

void BConnection_SendAsync_Init(BConnection *o)
{
    StreamPassInterface_Init(&o->send.iface, send_if_handler_send, o, BReactor_PendingGroup(o->reactor));
    o->send.inited = 1;
}

void BConnection_SendAsync_Free(BConnection *o)
{
    // An outstanding send aborts the whole connection, closing the socket and cancelling the
    // receive too, before the interface is freed.
    if (o->send.busy && !o->aborted) {
        connection_abort(o);
    }
    StreamPassInterface_Free(&o->send.iface);
    o->send.inited = 0;
}

StreamPassInterface *BConnection_SendAsync_GetIf(BConnection *o) { return &o->send.iface; }

void BConnection_RecvAsync_Init(BConnection *o)
{
    StreamRecvInterface_Init(&o->recv.iface, recv_if_handler_recv, o, BReactor_PendingGroup(o->reactor));
    o->recv.inited = 1;
}

void BConnection_RecvAsync_Free(BConnection *o)
{
    if (o->recv.busy && !o->aborted) {
        connection_abort(o);
    }
    StreamRecvInterface_Free(&o->recv.iface);
    o->recv.inited = 0;
}

StreamRecvInterface *BConnection_RecvAsync_GetIf(BConnection *o) { return &o->recv.iface; }
