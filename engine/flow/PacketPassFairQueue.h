// Fair queue: many flows, each with its own packet pass input, share one
// output fairly by bytes, one packet at a time. Each flow carries a virtual
// time that grows by the length + weight of every packet it sends; the flow
// with the least (time, address) goes next, and a flow that was idle gets
// no credit for its idle time. Engine thread only.
#pragma once

#include <stdint.h>

#include "engine/flow/PacketPassInterface.h"
#include "engine/structure/CAvl.h"
#include "engine/structure/LinkedList1.h"

typedef void (*PacketPassFairQueue_handler_busy)(void *user);

struct PacketPassFairQueueFlow;

struct PacketPassFairQueue {
    PacketPassInterface *output;
    BPendingGroup *pg;
    int use_cancel;
    int packet_weight;
    PacketPassFairQueueFlow *sending_flow;
    int sending_len;
    PacketPassFairQueueFlow *previous_flow;
    CAvl queued_tree;  // flows with a packet waiting
    LinkedList1 flows_list;
    int freeing;
    BPending schedule_job;
};

struct PacketPassFairQueueFlow {
    PacketPassFairQueue *m;
    PacketPassFairQueue_handler_busy handler_busy;
    void *user;
    PacketPassInterface input;
    uint64_t time;
    LinkedList1Node list_node;
    int is_queued;
    CAvlNode queued_tree_node;
    uint8_t *queued_data;
    int queued_len;
};

// Fails when the output's MTU plus the packet weight overflows an int.
int PacketPassFairQueue_Init(PacketPassFairQueue *m, PacketPassInterface *output, BPendingGroup *pg, int use_cancel,
                             int packet_weight);
// All flows must have been freed (after PrepareFree, in any order).
void PacketPassFairQueue_Free(PacketPassFairQueue *m);
void PacketPassFairQueue_PrepareFree(PacketPassFairQueue *m);

void PacketPassFairQueueFlow_Init(PacketPassFairQueueFlow *flow, PacketPassFairQueue *m);
void PacketPassFairQueueFlow_Free(PacketPassFairQueueFlow *flow);
int PacketPassFairQueueFlow_IsBusy(PacketPassFairQueueFlow *flow);
// Called once, after the flow's current packet is done.
void PacketPassFairQueueFlow_SetBusyHandler(PacketPassFairQueueFlow *flow, PacketPassFairQueue_handler_busy handler,
                                            void *user);
PacketPassInterface *PacketPassFairQueueFlow_GetInput(PacketPassFairQueueFlow *flow);
