// Pending jobs: deferred calls that engine objects schedule for themselves
// on their reactor's job list. A job is set while it is on the list;
// setting a set job moves it to the head (the newest runs first); unsetting
// removes it. Jobs live inside their owners. Engine thread only.
#pragma once

#include "engine/structure/LinkedList1.h"

typedef void (*BPending_handler)(void *user);

struct BPendingGroup {
    LinkedList1 jobs;  // newest job at the head
};

struct BPending {
    BPending_handler handler;  // may be null (a synchronize mark)
    void *user;
    BPendingGroup *group;
    LinkedList1Node node;
    int pending;
};

void BPendingGroup_Init(BPendingGroup *g);
int BPendingGroup_HasJobs(const BPendingGroup *g);
// Takes the newest job off the list and runs it. The group must have jobs.
void BPendingGroup_ExecuteJob(BPendingGroup *g);
BPending *BPendingGroup_PeekJob(const BPendingGroup *g);

void BPending_Init(BPending *job, BPendingGroup *group, BPending_handler handler, void *user);
// Unsets the job.
void BPending_Free(BPending *job);
void BPending_Set(BPending *job);
void BPending_Unset(BPending *job);
static inline int BPending_IsSet(const BPending *job) { return job->pending; }
