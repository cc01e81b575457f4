// The engine's event loop. One pass dispatches exactly one piece of work,
// the first that applies: the newest pending job, then an expired timer,
// then a completed I/O operation in finishing order; otherwise it waits.
// Jobs, timers and completion objects live inside their owners; the
// reactor allocates nothing per event. Everything here is for the engine
// thread only, except BReactor_Quit (any thread) and posting a completion
// object's operation (CompletionPort_Post, any thread).
#pragma once

#include <stddef.h>
#include <atomic>

#include "engine/structure/CAvl.h"
#include "engine/structure/LinkedList1.h"
#include "engine/system/BPending.h"
#include "engine/system/BTime.h"
#include "platform/network/CompletionPort.h"

#define BTIMER_STATE_INACTIVE 1
#define BTIMER_STATE_RUNNING 2
#define BTIMER_STATE_EXPIRED 3

typedef void (*BTimer_handler)(void *user);

struct BTimer {
    BTimer_handler handler;
    void *user;
    btime_t msTime;  // interval
    int state;
    int is_small;     // handler receives the timer instead of user
    btime_t absTime;  // expiry
    CAvlNode tree_node;
    LinkedList1Node list_node;  // in the expired list
};

void BTimer_Init(BTimer *t, btime_t msTime, BTimer_handler handler, void *user);
// The handler receives the timer itself.
void BSmallTimer_Init(BTimer *t, BTimer_handler handler);
static inline int BTimer_IsRunning(const BTimer *t) { return t->state != BTIMER_STATE_INACTIVE; }

#define BREACTOR_IOCP_EVENT_SUCCEEDED 1
#define BREACTOR_IOCP_EVENT_FAILED 2
#define BREACTOR_IOCP_EVENT_EXITING 3

struct BReactor;
typedef void (*BReactorIOCPOverlapped_handler)(void *user, int event, size_t bytes);

// A completion object: the operation record plus who to tell.
struct BReactorIOCPOverlapped {
    CompletionOp olap;
    BReactor *reactor;
    void *user;
    BReactorIOCPOverlapped_handler handler;
    LinkedList1Node list_node;  // in the reactor's completion objects
    int is_queued;
    LinkedList1Node queued_node;  // in the reactor's results list
    int queued_succeeded;
    size_t queued_bytes;
};

#define BREACTOR_MAX_DEFERRED_IDLE 32

struct BReactor {
    std::atomic<int> exiting;
    int exit_code;
    BPendingGroup pending_jobs;
    CAvl timers_tree;
    LinkedList1 timers_expired_list;
    LinkedList1 iocp_list;  // every live completion object
    CompletionPort iocp;
    LinkedList1 iocp_results;  // completed, not yet dispatched
    int (*idle_handler)(void *user);
    void *idle_user;
    int idle_deferred;  // completions dispatched since the idle handler last ran
};

int BReactor_Init(BReactor *bsys);
// Gives each live completion object's handler event 3 (it must free its
// object), then closes the port.
void BReactor_Free(BReactor *bsys);
int BReactor_Exec(BReactor *bsys);
// Any thread: exit_code first, then the exit flag.
void BReactor_Quit(BReactor *bsys, int code);
static inline BPendingGroup *BReactor_PendingGroup(BReactor *bsys) { return &bsys->pending_jobs; }
static inline CompletionPort *BReactor_GetIOCP(BReactor *bsys) { return &bsys->iocp; }

void BReactor_SetTimer(BReactor *bsys, BTimer *bt);
void BReactor_SetTimerAfter(BReactor *bsys, BTimer *bt, btime_t after);
void BReactor_SetTimerAbsolute(BReactor *bsys, BTimer *bt, btime_t time);
void BReactor_RemoveTimer(BReactor *bsys, BTimer *bt);

// handler runs whenever the loop has nothing left to dispatch and is about to
// wait, and at the latest after BREACTOR_MAX_DEFERRED_IDLE completions that
// were already queued when it would have run (they belong to the same pass);
// it returns nonzero when it did something (the loop then looks for work
// again before waiting). One handler per reactor; null removes it.
void BReactor_SetIdleHandler(BReactor *bsys, int (*handler)(void *user), void *user);

// Runs jobs from the head until the given job is at the head; returns 1 then,
// 0 when exiting became set.
int BReactor_Synchronize(BReactor *bsys, BPending *ref);

void BReactorIOCPOverlapped_Init(BReactorIOCPOverlapped *o, BReactor *reactor, void *user,
                                 BReactorIOCPOverlapped_handler handler);
// Freeing an object twice is harmless (the teardown event may free it first).
void BReactorIOCPOverlapped_Free(BReactorIOCPOverlapped *o);
// Blocks until this object's operation completes; completions of other
// operations meanwhile are queued for the loop, not run.
void BReactorIOCPOverlapped_Wait(BReactorIOCPOverlapped *o, int *out_succeeded, size_t *out_bytes);
