#include "engine/system/BConnector.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/base/BLog.h"
#include "engine/system/SysAddr.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BConnection

int BNetwork_GlobalInit(void) { return 1; }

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
    // The socket stays unbound: connect chooses the local port for the peer
    // and may share one other connections hold. Binding to port 0 first would
    // need a port nobody holds, which many short connections (theirs in
    // TIME_WAIT too) use up.
    BReactorIOCPOverlapped_Init(&o->olap, reactor, o, connector_olap_handler);
    {
        struct sockaddr_storage sa;
        socklen_t sa_len = BAddr_ToSys(&addr, &sa);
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
