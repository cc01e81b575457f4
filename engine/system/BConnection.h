// TCP connections of the engine. BConnector starts a non-blocking connect
// on the reactor's completion port; BConnection takes over the connected
// socket and offers it as a pair of stream interfaces whose sends and
// receives are overlapped operations. Closing a connection cancels its
// outstanding operations; a cancelled operation never completes, so no
// handler runs for a freed object. Engine thread only; the reactor must
// outlive both.
#pragma once

#include "engine/flow/StreamPassInterface.h"
#include "engine/flow/StreamRecvInterface.h"
#include "engine/system/BAddr.h"
#include "engine/system/BReactor.h"

#define BCONNECTION_EVENT_ERROR 1
#define BCONNECTION_EVENT_RECVCLOSED 2

typedef void (*BConnector_handler)(void *user, int is_error);
typedef void (*BConnection_handler)(void *user, int event);

// Returns 1; the socket layer needs no process-wide start on this system,
// but the call stays so that callers keep their order.
int BNetwork_GlobalInit(void);

struct BConnector {
    BReactor *reactor;
    void *user;
    BConnector_handler handler;
    int sock;  // -1 when it holds none
    CompletionHandle handle;
    BReactorIOCPOverlapped olap;
    int busy;
    int ready;
};

int BConnector_Init(BConnector *o, BAddr addr, BReactor *reactor, void *user, BConnector_handler handler);
void BConnector_Free(BConnector *o);

struct BConnection {
    BReactor *reactor;
    void *user;
    BConnection_handler handler;
    int sock;
    CompletionHandle handle;
    int aborted;
    struct {
        BReactorIOCPOverlapped olap;
        int inited;
        StreamPassInterface iface;
        int busy;
        int busy_data_len;
    } send;
    struct {
        BReactorIOCPOverlapped olap;
        int closed;
        StreamRecvInterface iface;
        int inited;
        int busy;
        int busy_data_len;
    } recv;
};

// Takes the connector's socket (the connector then holds none).
int BConnection_Init(BConnection *o, BConnector *connector, BReactor *reactor, void *user, BConnection_handler handler);
void BConnection_Free(BConnection *o);
void BConnection_SetHandlers(BConnection *o, void *user, BConnection_handler handler);
void BConnection_SendAsync_Init(BConnection *o);
void BConnection_SendAsync_Free(BConnection *o);
StreamPassInterface *BConnection_SendAsync_GetIf(BConnection *o);
void BConnection_RecvAsync_Init(BConnection *o);
void BConnection_RecvAsync_Free(BConnection *o);
StreamRecvInterface *BConnection_RecvAsync_GetIf(BConnection *o);
