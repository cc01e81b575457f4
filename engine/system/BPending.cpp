/*
 * Keeps a group's set jobs on an intrusive list, newest at the head, and runs them one at a time
 * from there. The pending flag mirrors list membership, so setting and unsetting never unlink a
 * node that is off the list.
 */
#include "engine/system/BPending.h"

void BPendingGroup_Init(BPendingGroup *g) { LinkedList1_Init(&g->jobs); }

int BPendingGroup_HasJobs(const BPendingGroup *g) { return !LinkedList1_IsEmpty(&g->jobs); }

BPending *BPendingGroup_PeekJob(const BPendingGroup *g)
{
    LinkedList1Node *n = LinkedList1_GetFirst(&g->jobs);
    return n ? UPPER_OBJECT(n, BPending, node) : nullptr;
}

void BPendingGroup_ExecuteJob(BPendingGroup *g)
{
    BPending *job = BPendingGroup_PeekJob(g);
    LinkedList1_Remove(&g->jobs, &job->node);
    // The flag is cleared before the call so the handler may set its own job again; a job with a
    // null handler is only dropped.
    job->pending = 0;
    if (job->handler) {
        job->handler(job->user);
    }
}

void BPending_Init(BPending *job, BPendingGroup *group, BPending_handler handler, void *user)
{
    job->handler = handler;
    job->user = user;
    job->group = group;
    job->pending = 0;
}

void BPending_Free(BPending *job) { BPending_Unset(job); }

void BPending_Set(BPending *job)
{
    if (job->pending) {
        LinkedList1_Remove(&job->group->jobs, &job->node);
    }
    LinkedList1_Prepend(&job->group->jobs, &job->node);
    job->pending = 1;
}

void BPending_Unset(BPending *job)
{
    if (job->pending) {
        LinkedList1_Remove(&job->group->jobs, &job->node);
        job->pending = 0;
    }
}
