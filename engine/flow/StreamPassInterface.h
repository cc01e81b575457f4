// Stream pass interface: the sender hands bytes (length > 0); the provider
// reports done with how many it took (1 to length); the sender sends the rest.
// Every call only records the request and sets a pending job; the other
// side's handler runs from that job. Engine thread only. The interface lives
// inside its provider.
#pragma once

#include <stdint.h>

#include "engine/flow/FlowInterfaceCore.h"

typedef void (*StreamPassInterface_handler_operation)(void *user, uint8_t *data, int data_len);
typedef void (*StreamPassInterface_handler_requestcancel)(void *user);
typedef void (*StreamPassInterface_handler_done)(void *user, int data_len);

struct StreamPassInterface
    : FlowInterfaceCore<StreamPassInterface_handler_operation, StreamPassInterface_handler_done> {};

void StreamPassInterface_Init(StreamPassInterface *i, StreamPassInterface_handler_operation handler_operation,
                              void *user, BPendingGroup *pg);
void StreamPassInterface_Free(StreamPassInterface *i);
void StreamPassInterface_EnableCancel(StreamPassInterface *i, StreamPassInterface_handler_requestcancel handler);
// Provider: the operation is finished.
void StreamPassInterface_Done(StreamPassInterface *i, int data_len);

void StreamPassInterface_Sender_Init(StreamPassInterface *i, StreamPassInterface_handler_done handler_done, void *user);
// data_len > 0; the interface must be idle.
void StreamPassInterface_Sender_Send(StreamPassInterface *i, uint8_t *data, int data_len);
void StreamPassInterface_Sender_RequestCancel(StreamPassInterface *i);
static inline int StreamPassInterface_HasCancel(const StreamPassInterface *i)
{
    return i->handler_requestcancel != nullptr;
}
