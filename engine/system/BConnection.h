// A TCP connection of the engine: takes over the socket a BConnector
// connected and offers it as a pair of stream interfaces whose sends and
// receives are overlapped operations. Handler events: error (1), the peer
// closed its sending side (2); after either the user frees the connection.
// Closing a connection cancels its outstanding operations; a cancelled
// operation never completes, so no handler runs for a freed object.
// Engine thread only; the reactor must outlive the connection.
#pragma once

#include "engine/flow/StreamPassInterface.h"
#include "engine/flow/StreamRecvInterface.h"
#include "engine/system/BConnector.h"
#include "engine/system/BReactor.h"

#define BCONNECTION_EVENT_ERROR 1
#define BCONNECTION_EVENT_RECVCLOSED 2

typedef void (*BConnection_handler)(void *user, int event);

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
