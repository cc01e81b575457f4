/*
 * Flows with a waiting packet sit in an AVL tree ordered by virtual time, and schedule sends the
 * first of them. A flow leaves the tree when its packet goes to the output and becomes
 * sending_flow. When the output is done, that flow is charged and kept as previous_flow, and the
 * next flow is chosen by schedule_job rather than inside the done handler. Every flow is also in
 * flows_list, so rebasing can reach idle flows as well.
 */
#include "engine/flow/PacketPassFairQueue.h"

#include <limits.h>

// Ties in time are broken by address, so two distinct flows never compare equal in the tree.
static int compare_flows(void *, const CAvlNode *a, const CAvlNode *b)
{
    const PacketPassFairQueueFlow *fa = UPPER_OBJECT(a, PacketPassFairQueueFlow, queued_tree_node);
    const PacketPassFairQueueFlow *fb = UPPER_OBJECT(b, PacketPassFairQueueFlow, queued_tree_node);
    if (fa->time != fb->time) {
        return fa->time < fb->time ? -1 : 1;
    }
    uintptr_t pa = (uintptr_t)fa, pb = (uintptr_t)fb;
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

static PacketPassFairQueueFlow *first_queued(PacketPassFairQueue *m)
{
    CAvlNode *n = CAvl_GetFirst(&m->queued_tree);
    return n ? UPPER_OBJECT(n, PacketPassFairQueueFlow, queued_tree_node) : nullptr;
}

// The time a newly active flow is raised to: the sending flow's time, or else the smaller of the
// first queued time and previous_flow's time, or 0 when none of these exist.
static uint64_t get_current_time(PacketPassFairQueue *m)
{
    if (m->sending_flow) {
        return m->sending_flow->time;
    }
    int have = 0;
    uint64_t t = 0;
    if (PacketPassFairQueueFlow *f = first_queued(m)) {
        t = f->time;
        have = 1;
    }
    if (m->previous_flow && (!have || m->previous_flow->time < t)) {
        t = m->previous_flow->time;
    }
    return t;
}

// Lowers every flow's time by the least queued time so that adding to a
// flow's time cannot overflow; order among flows is kept.
static void rebase_times(PacketPassFairQueue *m)
{
    PacketPassFairQueueFlow *f = first_queued(m);
    uint64_t base = f ? f->time : 0;
    // Goes over flows_list rather than the tree so that idle flows are lowered too. A time below
    // base becomes 0.
    for (LinkedList1Node *n = LinkedList1_GetFirst(&m->flows_list); n; n = LinkedList1Node_Next(n)) {
        PacketPassFairQueueFlow *fl = UPPER_OBJECT(n, PacketPassFairQueueFlow, list_node);
        fl->time = fl->time > base ? fl->time - base : 0;
    }
}

static void increment_sent_flow(PacketPassFairQueueFlow *flow, uint64_t amount)
{
    PacketPassFairQueue *m = flow->m;
    // For example, with time UINT64_MAX - 50 and amount 120, times are rebased first. If the flow
    // is still too high afterwards, its time is set to UINT64_MAX.
    if (amount > UINT64_MAX - flow->time) {
        // Only the sending flow grows; it is not in the tree, so rebasing
        // keeps the tree's order.
        rebase_times(m);
    }
    flow->time = (amount > UINT64_MAX - flow->time) ? UINT64_MAX : flow->time + amount;
}

// Requires a non-empty tree. The flow with the least time is taken out before its packet is sent,
// so it cannot be chosen twice.
static void schedule(PacketPassFairQueue *m)
{
    PacketPassFairQueueFlow *qflow = first_queued(m);
    CAvl_Remove(&m->queued_tree, &qflow->queued_tree_node);
    qflow->is_queued = 0;
    PacketPassInterface_Sender_Send(m->output, qflow->queued_data, qflow->queued_len);
    m->sending_flow = qflow;
    m->sending_len = qflow->queued_len;
}

static void schedule_job_handler(void *user)
{
    PacketPassFairQueue *m = (PacketPassFairQueue *)user;
    // From here on, the flow that just finished is raised to the current time like any other if it
    // sends again.
    m->previous_flow = nullptr;
    if (!CAvl_IsEmpty(&m->queued_tree)) {
        schedule(m);
    }
}

static void input_handler_send(void *user, uint8_t *data, int data_len)
{
    PacketPassFairQueueFlow *flow = (PacketPassFairQueueFlow *)user;
    PacketPassFairQueue *m = flow->m;
    // The flow that just finished keeps its charged time. Any other flow is raised to now, so a
    // flow at 200 when now is 1000 starts at 1000 and gets no credit for being idle.
    if (flow == m->previous_flow) {
        m->previous_flow = nullptr;
    } else {
        uint64_t now = get_current_time(m);
        if (flow->time < now) {
            flow->time = now;
        }
    }
    flow->queued_data = data;
    flow->queued_len = data_len;
    CAvl_Insert(&m->queued_tree, &flow->queued_tree_node, nullptr);
    flow->is_queued = 1;
    // While schedule_job is pending, that job chooses the next flow. This lets flows queued
    // meanwhile compete on time.
    if (!m->sending_flow && !BPending_IsSet(&m->schedule_job)) {
        schedule(m);
    }
}

static void output_handler_done(void *user)
{
    PacketPassFairQueue *m = (PacketPassFairQueue *)user;
    PacketPassFairQueueFlow *flow = m->sending_flow;
    m->sending_flow = nullptr;
    m->previous_flow = flow;
    // The charge is length plus weight: a 100-byte packet with weight 20 adds 120. It is computed
    // in 64 bits.
    increment_sent_flow(flow, (uint64_t)m->sending_len + (uint64_t)m->packet_weight);
    // The next flow is chosen from the job and not here.
    BPending_Set(&m->schedule_job);
    PacketPassInterface_Done(&flow->input);
    // The handler is cleared before it is called, so it fires once and may set a new one.
    if (flow->handler_busy) {
        PacketPassFairQueue_handler_busy h = flow->handler_busy;
        flow->handler_busy = nullptr;
        h(flow->user);
    }
}

int PacketPassFairQueue_Init(PacketPassFairQueue *m, PacketPassInterface *output, BPendingGroup *pg, int use_cancel,
                             int packet_weight)
{
    // Rejects a negative weight and any MTU + weight that would exceed INT_MAX.
    if (packet_weight < 0 || PacketPassInterface_GetMTU(output) > INT_MAX - packet_weight) {
        return 0;
    }
    m->output = output;
    m->pg = pg;
    m->use_cancel = use_cancel;
    m->packet_weight = packet_weight;
    PacketPassInterface_Sender_Init(output, output_handler_done, m);
    m->sending_flow = nullptr;
    m->sending_len = 0;
    m->previous_flow = nullptr;
    CAvl_Init(&m->queued_tree, compare_flows, nullptr);
    LinkedList1_Init(&m->flows_list);
    m->freeing = 0;
    BPending_Init(&m->schedule_job, pg, schedule_job_handler, m);
    return 1;
}

void PacketPassFairQueue_Free(PacketPassFairQueue *m) { BPending_Free(&m->schedule_job); }

void PacketPassFairQueue_PrepareFree(PacketPassFairQueue *m) { m->freeing = 1; }

void PacketPassFairQueueFlow_Init(PacketPassFairQueueFlow *flow, PacketPassFairQueue *m)
{
    flow->m = m;
    flow->handler_busy = nullptr;
    flow->user = nullptr;
    PacketPassInterface_Init(&flow->input, PacketPassInterface_GetMTU(m->output), input_handler_send, flow, m->pg);
    flow->time = 0;
    LinkedList1_Append(&m->flows_list, &flow->list_node);
    flow->is_queued = 0;
}

void PacketPassFairQueueFlow_Free(PacketPassFairQueueFlow *flow)
{
    PacketPassFairQueue *m = flow->m;
    // Clears every reference the queue holds to the flow, so scheduling never reaches it after it
    // is freed.
    if (flow == m->sending_flow) {
        m->sending_flow = nullptr;
    }
    if (flow == m->previous_flow) {
        m->previous_flow = nullptr;
    }
    if (flow->is_queued) {
        CAvl_Remove(&m->queued_tree, &flow->queued_tree_node);
    }
    LinkedList1_Remove(&m->flows_list, &flow->list_node);
    PacketPassInterface_Free(&flow->input);
}

// Busy means the flow's packet is at the output right now; a packet that is only queued does not
// count.
int PacketPassFairQueueFlow_IsBusy(PacketPassFairQueueFlow *flow) { return flow == flow->m->sending_flow; }

void PacketPassFairQueueFlow_SetBusyHandler(PacketPassFairQueueFlow *flow, PacketPassFairQueue_handler_busy handler,
                                            void *user)
{
    flow->handler_busy = handler;
    flow->user = user;
}

PacketPassInterface *PacketPassFairQueueFlow_GetInput(PacketPassFairQueueFlow *flow) { return &flow->input; }
