// Stream pass interface: the sender hands bytes (length > 0); the provider
// reports done with how many it took (1 to length); the sender sends the rest.
// Every call only records the request and sets a pending job; the other
// side's handler runs from that job. Engine thread only. The interface lives
// inside its provider.
#pragma once

#include <stdint.h>

#include "engine/system/BPending.h"

#define SPI_STATE_NONE 1
#define SPI_STATE_OPERATION_PENDING 2
#define SPI_STATE_BUSY 3
#define SPI_STATE_DONE_PENDING 4

typedef void (*StreamPassInterface_handler_operation)(void *user, uint8_t *data, int data_len);
typedef void (*StreamPassInterface_handler_requestcancel)(void *user);
typedef void (*StreamPassInterface_handler_done)(void *user, int data_len);

struct StreamPassInterface {
    StreamPassInterface_handler_operation handler_operation;
    StreamPassInterface_handler_requestcancel handler_requestcancel;  // null: no cancel support
    void *user_provider;
    StreamPassInterface_handler_done handler_done;
    void *user_user;
    BPending job_operation;
    BPending job_requestcancel;
    BPending job_done;
    int state;
    uint8_t *buf;
    int buf_len;
    int result;
};

void StreamPassInterface_Init(StreamPassInterface *i, StreamPassInterface_handler_operation handler_operation, void *user, BPendingGroup *pg);
void StreamPassInterface_Free(StreamPassInterface *i);
void StreamPassInterface_EnableCancel(StreamPassInterface *i, StreamPassInterface_handler_requestcancel handler);
// Provider: the operation is finished.
void StreamPassInterface_Done(StreamPassInterface *i, int data_len);

void StreamPassInterface_Sender_Init(StreamPassInterface *i, StreamPassInterface_handler_done handler_done, void *user);
// data_len > 0; the interface must be idle.
void StreamPassInterface_Sender_Send(StreamPassInterface *i, uint8_t *data, int data_len);
void StreamPassInterface_Sender_RequestCancel(StreamPassInterface *i);
static inline int StreamPassInterface_HasCancel(const StreamPassInterface *i) { return i->handler_requestcancel != nullptr; }
