#include "engine/system/BConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/BLog.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BConnection

int BNetwork_GlobalInit(void) { return 1; }

static socklen_t addr_to_sys(const BAddr *addr, struct sockaddr_storage *out)
{
    memset(out, 0, sizeof(*out));
    if (addr->type == BADDR_TYPE_IPV4) {
        struct sockaddr_in *sa = (struct sockaddr_in *)out;
        sa->sin_family = AF_INET;
        sa->sin_port = addr->ipv4.port;
        sa->sin_addr.s_addr = addr->ipv4.ip;
        return sizeof(*sa);
    }
    struct sockaddr_in6 *sa = (struct sockaddr_in6 *)out;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = addr->ipv6.port;
    memcpy(&sa->sin6_addr, addr->ipv6.ip, 16);
    return sizeof(*sa);
}

static void connector_olap_handler(void *user, int event, size_t)
{
    BConnector *o = (BConnector *)user;
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->olap);
        return;
    }
    o->busy = 0;
    if (event == BREACTOR_IOCP_EVENT_FAILED) {
        BLog(BLOG_ERROR, "connection failed");
    } else {
        o->ready = 1;
    }
    o->handler(o->user, !o->ready);
}

int BConnector_Init(BConnector *o, BAddr addr, BReactor *reactor, void *user, BConnector_handler handler)
{
    o->reactor = reactor;
    o->user = user;
    o->handler = handler;
    o->sock = -1;
    o->olap.reactor = nullptr;
    if (addr.type != BADDR_TYPE_IPV4 && addr.type != BADDR_TYPE_IPV6) {
        BLog(BLOG_ERROR, "address not supported");
        return 0;
    }
    int family = addr.type == BADDR_TYPE_IPV4 ? AF_INET : AF_INET6;
    o->sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (o->sock < 0) {
        BLog(BLOG_ERROR, "WSASocket failed");
        return 0;
    }
    if (!CompletionHandle_Init(&o->handle, BReactor_GetIOCP(reactor), o->sock, 1)) {
        BLog(BLOG_ERROR, "CreateIoCompletionPort failed");
        goto fail0;
    }
    {
        struct sockaddr_storage any;
        BAddr any_addr;
        if (family == AF_INET) {
            BAddr_InitIPv4(&any_addr, 0, 0);
        } else {
            uint8_t zero[16] = {0};
            BAddr_InitIPv6(&any_addr, zero, 0);
        }
        socklen_t any_len = addr_to_sys(&any_addr, &any);
        if (bind(o->sock, (struct sockaddr *)&any, any_len) < 0) {
            BLog(BLOG_ERROR, "bind failed");
            goto fail1;
        }
    }
    BReactorIOCPOverlapped_Init(&o->olap, reactor, o, connector_olap_handler);
    {
        struct sockaddr_storage sa;
        socklen_t sa_len = addr_to_sys(&addr, &sa);
        if (!CompletionHandle_StartConnect(&o->handle, &o->olap.olap, (struct sockaddr *)&sa, sa_len)) {
            BLog(BLOG_ERROR, "ConnectEx failed (%d)", errno);
            BReactorIOCPOverlapped_Free(&o->olap);
            goto fail1;
        }
    }
    o->busy = 1;
    o->ready = 0;
    return 1;

fail1:
    CompletionHandle_Free(&o->handle);
fail0:
    if (close(o->sock) < 0) {
        BLog(BLOG_ERROR, "closesocket failed");
    }
    o->sock = -1;
    return 0;
}

void BConnector_Free(BConnector *o)
{
    if (o->sock >= 0) {
        // Cancelling takes effect at once and the connect never completes,
        // so there is nothing to wait for.
        CompletionHandle_Free(&o->handle);
        if (close(o->sock) < 0) {
            BLog(BLOG_ERROR, "closesocket failed");
        }
        o->sock = -1;
    }
    BReactorIOCPOverlapped_Free(&o->olap);
}

static void send_olap_handler(void *user, int event, size_t bytes)
{
    BConnection *o = (BConnection *)user;
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&o->send.olap);
        return;
    }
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
    connector->sock = -1;
    BReactorIOCPOverlapped_Free(&connector->olap);
    if (!CompletionHandle_Init(&o->handle, BReactor_GetIOCP(reactor), o->sock, 1)) {
        BLog(BLOG_ERROR, "CreateIoCompletionPort failed");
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
