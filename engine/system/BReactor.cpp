/*
 * Runs the engine's event loop over pending jobs, timers and completion-port results. Timers wait
 * in an AVL tree ordered by deadline and, once due, move to an expired list; completions taken
 * from the port are copied into a result queue. Each pass of BReactor_Exec dispatches one item in
 * a fixed priority: pending job, expired timer, completion, then the idle handler. It blocks in
 * wait_for_events only when all are empty.
 */
#include "engine/system/BReactor.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "engine/base/BLog.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BReactor

// epoll takes an int; a longer wait is cut and retried, like the original
// cut at 0xFFFFFFFE ms.
static const btime_t kMaxWaitMs = INT_MAX - 1;

static int timer_compare(void *, const CAvlNode *a, const CAvlNode *b)
{
    const BTimer *ta = UPPER_OBJECT(a, BTimer, tree_node);
    const BTimer *tb = UPPER_OBJECT(b, BTimer, tree_node);
    if (ta->absTime != tb->absTime) {
        return ta->absTime < tb->absTime ? -1 : 1;
    }
    // Equal deadlines are ordered by address, so two distinct timers never compare equal and
    // CAvl_Insert always inserts, which is why its out parameter may be null.
    uintptr_t pa = (uintptr_t)ta, pb = (uintptr_t)tb;
    return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

void BTimer_Init(BTimer *t, btime_t msTime, BTimer_handler handler, void *user)
{
    t->handler = handler;
    t->user = user;
    t->msTime = msTime;
    t->state = BTIMER_STATE_INACTIVE;
    t->is_small = 0;
    t->absTime = 0;
}

void BSmallTimer_Init(BTimer *t, BTimer_handler handler)
{
    BTimer_Init(t, 0, handler, nullptr);
    t->is_small = 1;
}

int BReactor_Init(BReactor *bsys)
{
    BLog(BLOG_DEBUG, "Reactor initializing");
    bsys->exiting.store(0, std::memory_order_relaxed);
    bsys->exit_code = 0;
    BPendingGroup_Init(&bsys->pending_jobs);
    CAvl_Init(&bsys->timers_tree, timer_compare, nullptr);
    LinkedList1_Init(&bsys->timers_expired_list);
    LinkedList1_Init(&bsys->iocp_list);
    LinkedList1_Init(&bsys->iocp_results);
    bsys->idle_handler = nullptr;
    bsys->idle_user = nullptr;
    bsys->idle_deferred = 0;
    if (!CompletionPort_Init(&bsys->iocp)) {
        BLog(BLOG_ERROR, "CreateIoCompletionPort failed");
        BLog(BLOG_ERROR, "Reactor failed to initialize");
        return 0;
    }
    return 1;
}

void BReactor_Free(BReactor *bsys)
{
    // Each EXITING handler must free its overlapped entry, which removes it from iocp_list;
    // otherwise this loop never ends.
    while (!LinkedList1_IsEmpty(&bsys->iocp_list)) {
        BReactorIOCPOverlapped *o =
            UPPER_OBJECT(LinkedList1_GetLast(&bsys->iocp_list), BReactorIOCPOverlapped, list_node);
        o->handler(o->user, BREACTOR_IOCP_EVENT_EXITING, 0);
    }
    BLog(BLOG_DEBUG, "Reactor freeing");
    CompletionPort_Free(&bsys->iocp);
}

void BReactor_Quit(BReactor *bsys, int code)
{
    bsys->exit_code = code;
    // The release store pairs with the acquire loads in BReactor_Exec and BReactor_Synchronize, so
    // a reader that sees the flag also sees exit_code.
    bsys->exiting.store(1, std::memory_order_release);
    // The loop may be blocked without a time-out; make it look at the flag.
    CompletionPort_Wake(&bsys->iocp);
}

static void move_to_expired(BReactor *bsys, BTimer *t)
{
    CAvl_Remove(&bsys->timers_tree, &t->tree_node);
    t->state = BTIMER_STATE_EXPIRED;
    LinkedList1_Append(&bsys->timers_expired_list, &t->list_node);
}

// Moves every timer due at or before `now`, in tree order; returns the count.
static int move_expired_timers(BReactor *bsys, btime_t now)
{
    int count = 0;
    CAvlNode *n;
    while ((n = CAvl_GetFirst(&bsys->timers_tree))) {
        BTimer *t = UPPER_OBJECT(n, BTimer, tree_node);
        // The tree is in deadline order, so the first timer after now ends the scan: with
        // deadlines 100, 200 and 300 and now at 250, two move.
        if (t->absTime > now) {
            break;
        }
        move_to_expired(bsys, t);
        count++;
    }
    return count;
}

static void queue_result(BReactor *bsys, BReactorIOCPOverlapped *o)
{
    // The outcome is copied out of the operation, and is_queued marks the object as holding a
    // result not yet handed to its handler.
    o->queued_succeeded = o->olap.succeeded;
    o->queued_bytes = o->olap.bytes;
    o->is_queued = 1;
    LinkedList1_Append(&bsys->iocp_results, &o->queued_node);
}

static void wait_for_events(BReactor *bsys)
{
    // One clock read serves the expiry check and the first time-out: this
    // runs once per completion.
    btime_t now = 0;
    int have_now = 0;
    if (!CAvl_IsEmpty(&bsys->timers_tree)) {
        now = btime_gettime();
        have_now = 1;
        // Timers already due are dispatched without waiting, and the port is not polled on this
        // path.
        if (move_expired_timers(bsys, now) > 0) {
            BLog(BLOG_DEBUG, "Got already expired timers");
            return;
        }
    }
    for (;;) {
        int timeout = -1;
        int cut = 0;
        BTimer *first = nullptr;
        if (!CAvl_IsEmpty(&bsys->timers_tree)) {
            first = UPPER_OBJECT(CAvl_GetFirst(&bsys->timers_tree), BTimer, tree_node);
            if (!have_now) {
                now = btime_gettime();
            }
            // Only the first iteration reuses the earlier reading; a retry after a cut wait reads
            // the clock again.
            have_now = 0;
            btime_t left = first->absTime - now;
            if (left < 0) {
                left = 0;
            }
            // A deadline farther away than kMaxWaitMs is waited for in pieces, and cut marks that
            // the time-out is not the timer's own.
            if (left > kMaxWaitMs) {
                left = kMaxWaitMs;
                cut = 1;
            }
            timeout = (int)left;
        }
        CompletionOp *op;
        int r = CompletionPort_Wait(&bsys->iocp, timeout, &op);
        if (r > 0) {
            BLog(BLOG_DEBUG, "GetQueuedCompletionStatus returned event");
            queue_result(bsys, UPPER_OBJECT(op, BReactorIOCPOverlapped, olap));
            return;
        }
        if (r < 0) {
            return;  // woken: the loop re-checks its exit flag
        }
        if (!first) {
            continue;
        }
        if (!cut) {
            BLog(BLOG_DEBUG, "GetQueuedCompletionStatus timed out: %d", timeout);
            // The first timer and every timer not later than it.
            move_expired_timers(bsys, first->absTime);
            return;
        }
        // After a cut wait the timer may still be ahead, and the loop then waits the next piece.
        if (btime_gettime() >= first->absTime) {
            BLog(BLOG_DEBUG, "already timed out while trying again");
            move_expired_timers(bsys, btime_gettime());
            return;
        }
    }
}

int BReactor_Exec(BReactor *bsys)
{
    BLog(BLOG_DEBUG, "Entering event loop");
    while (!bsys->exiting.load(std::memory_order_acquire)) {
        if (BPendingGroup_HasJobs(&bsys->pending_jobs)) {
            BPendingGroup_ExecuteJob(&bsys->pending_jobs);
            continue;
        }
        if (!LinkedList1_IsEmpty(&bsys->timers_expired_list)) {
            BTimer *t = UPPER_OBJECT(LinkedList1_GetFirst(&bsys->timers_expired_list), BTimer, list_node);
            LinkedList1_Remove(&bsys->timers_expired_list, &t->list_node);
            // The state is reset before the call so the handler may set the timer again.
            t->state = BTIMER_STATE_INACTIVE;
            BLog(BLOG_DEBUG, "Dispatching timer");
            // A small timer's handler gets the timer itself, since BSmallTimer_Init stores no user
            // pointer; other timers get their user.
            t->handler(t->is_small ? (void *)t : t->user);
            continue;
        }
        if (!LinkedList1_IsEmpty(&bsys->iocp_results)) {
            BReactorIOCPOverlapped *o =
                UPPER_OBJECT(LinkedList1_GetFirst(&bsys->iocp_results), BReactorIOCPOverlapped, queued_node);
            LinkedList1_Remove(&bsys->iocp_results, &o->queued_node);
            o->is_queued = 0;
            o->handler(o->user, o->queued_succeeded ? BREACTOR_IOCP_EVENT_SUCCEEDED : BREACTOR_IOCP_EVENT_FAILED,
                       o->queued_bytes);
            continue;
        }
        if (bsys->idle_handler) {
            // Completions already queued (a device read that found the next
            // packet waiting, say) are handled before the idle work, so
            // that what they produce leaves with it in one go.
            if (bsys->idle_deferred < BREACTOR_MAX_DEFERRED_IDLE && CompletionPort_HasQueued(&bsys->iocp)) {
                // Deferral is bounded: after BREACTOR_MAX_DEFERRED_IDLE passes in a row the idle
                // handler runs even with completions queued, and running it resets the count.
                bsys->idle_deferred++;
            } else {
                bsys->idle_deferred = 0;
                // A nonzero return means the idle handler has more to do, so the loop goes round
                // without blocking; zero lets it wait.
                if (bsys->idle_handler(bsys->idle_user)) {
                    continue;
                }
            }
        }
        wait_for_events(bsys);
    }
    BLog(BLOG_DEBUG, "Exiting event loop, exit code %d", bsys->exit_code);
    return bsys->exit_code;
}

void BReactor_SetTimer(BReactor *bsys, BTimer *bt) { BReactor_SetTimerAfter(bsys, bt, bt->msTime); }

void BReactor_SetTimerAbsolute(BReactor *bsys, BTimer *bt, btime_t time)
{
    // Removing first lets a running or expired timer be set again without sitting on two lists.
    BReactor_RemoveTimer(bsys, bt);
    bt->absTime = time;
    bt->state = BTIMER_STATE_RUNNING;
    CAvl_Insert(&bsys->timers_tree, &bt->tree_node, nullptr);
}

void BReactor_SetTimerAfter(BReactor *bsys, BTimer *bt, btime_t after)
{
    btime_t now = btime_gettime();
    btime_t abs;
    // The sum saturates instead of wrapping: now 1000 plus INT64_MAX gives INT64_MAX, the latest
    // possible deadline.
    if (__builtin_add_overflow(now, after, &abs)) {
        abs = after > 0 ? INT64_MAX : INT64_MIN;
    }
    BReactor_SetTimerAbsolute(bsys, bt, abs);
}

void BReactor_RemoveTimer(BReactor *bsys, BTimer *bt)
{
    if (bt->state == BTIMER_STATE_EXPIRED) {
        LinkedList1_Remove(&bsys->timers_expired_list, &bt->list_node);
    } else if (bt->state == BTIMER_STATE_RUNNING) {
        CAvl_Remove(&bsys->timers_tree, &bt->tree_node);
    }
    bt->state = BTIMER_STATE_INACTIVE;
}

void BReactor_SetIdleHandler(BReactor *bsys, int (*handler)(void *user), void *user)
{
    bsys->idle_handler = handler;
    bsys->idle_user = user;
}

int BReactor_Synchronize(BReactor *bsys, BPending *ref)
{
    while (!bsys->exiting.load(std::memory_order_acquire)) {
        // Setting a job prepends it, so jobs set after ref sit above it. They run until ref
        // reaches the head, and ref itself is left for the caller. Returns 0 if the reactor starts
        // exiting first.
        if (BPendingGroup_PeekJob(&bsys->pending_jobs) == ref) {
            return 1;
        }
        BPendingGroup_ExecuteJob(&bsys->pending_jobs);
    }
    return 0;
}

void BReactorIOCPOverlapped_Init(BReactorIOCPOverlapped *o, BReactor *reactor, void *user,
                                 BReactorIOCPOverlapped_handler handler)
{
    CompletionOp_Init(&o->olap);
    o->reactor = reactor;
    o->user = user;
    o->handler = handler;
    LinkedList1_Append(&reactor->iocp_list, &o->list_node);
    o->is_queued = 0;
}

void BReactorIOCPOverlapped_Free(BReactorIOCPOverlapped *o)
{
    BReactor *reactor = o->reactor;
    if (!reactor) {
        return;  // already freed (e.g. by the reactor's teardown event)
    }
    // Clearing reactor first makes any later free of this object a no-op, for example after
    // teardown freed it through the EXITING event.
    o->reactor = nullptr;
    // Whatever still sits in the port for this object must never surface.
    CompletionPort_Cancel(&o->olap);
    // A result already taken from the port but not yet dispatched is dropped, so the handler never
    // sees it.
    if (o->is_queued) {
        LinkedList1_Remove(&reactor->iocp_results, &o->queued_node);
        o->is_queued = 0;
    }
    LinkedList1_Remove(&reactor->iocp_list, &o->list_node);
}

void BReactorIOCPOverlapped_Wait(BReactorIOCPOverlapped *o, int *out_succeeded, size_t *out_bytes)
{
    BReactor *reactor = o->reactor;
    int woken = 0;
    // Blocks on the port until this object's own result arrives. Results for other objects are
    // queued for the loop in arrival order, and an object already queued is not queued twice.
    while (!o->is_queued) {
        CompletionOp *op;
        int r = CompletionPort_Wait(&reactor->iocp, -1, &op);
        if (r <= 0) {
            // A wake consumed here is remembered and re-posted below so the loop still sees its
            // exit request.
            woken |= (r < 0);
            continue;
        }
        BReactorIOCPOverlapped *got = UPPER_OBJECT(op, BReactorIOCPOverlapped, olap);
        if (!got->is_queued) {
            queue_result(reactor, got);
        }
    }
    if (woken) {
        CompletionPort_Wake(&reactor->iocp);  // the wake was meant for the loop
    }
    // The result is taken straight from the queue, so the object's handler is not called for it.
    LinkedList1_Remove(&reactor->iocp_results, &o->queued_node);
    o->is_queued = 0;
    if (out_succeeded) {
        *out_succeeded = o->queued_succeeded;
    }
    if (out_bytes) {
        *out_bytes = o->queued_bytes;
    }
}
