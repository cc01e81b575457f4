// Stream receive interface: the receiver offers a buffer of some capacity; the
// provider reports done with how many bytes it wrote (1 to capacity).
// Every call only records the request and sets a pending job; the other
// side's handler runs from that job. Engine thread only. The interface lives
// inside its provider.
#pragma once

#include <stdint.h>

#include "engine/flow/FlowInterfaceCore.h"

typedef void (*StreamRecvInterface_handler_operation)(void *user, uint8_t *data, int data_avail);
typedef void (*StreamRecvInterface_handler_requestcancel)(void *user);
typedef void (*StreamRecvInterface_handler_done)(void *user, int data_len);

struct StreamRecvInterface
    : FlowInterfaceCore<StreamRecvInterface_handler_operation, StreamRecvInterface_handler_done> {};

void StreamRecvInterface_Init(StreamRecvInterface *i, StreamRecvInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg);
void StreamRecvInterface_Free(StreamRecvInterface *i);
void StreamRecvInterface_EnableCancel(StreamRecvInterface *i, StreamRecvInterface_handler_requestcancel handler);
// Provider: the operation is finished.
void StreamRecvInterface_Done(StreamRecvInterface *i, int data_len);

void StreamRecvInterface_Receiver_Init(StreamRecvInterface *i, StreamRecvInterface_handler_done handler_done,
                                       void *user);
// data_avail > 0; the interface must be idle.
void StreamRecvInterface_Receiver_Recv(StreamRecvInterface *i, uint8_t *data, int data_avail);
void StreamRecvInterface_Receiver_RequestCancel(StreamRecvInterface *i);
static inline int StreamRecvInterface_HasCancel(const StreamRecvInterface *i)
{
    return i->handler_requestcancel != nullptr;
}
