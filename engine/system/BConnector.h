// Starts a TCP connect to one address on the reactor's completion port and
// reports once whether it succeeded; on success a BConnection takes over
// the socket. Freeing a connector with the connect outstanding cancels it
// (a cancelled operation never completes). Engine thread only; the reactor
// must outlive it.
#pragma once

#include "engine/system/BAddr.h"
#include "engine/system/BReactor.h"

typedef void (*BConnector_handler)(void *user, int is_error);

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
