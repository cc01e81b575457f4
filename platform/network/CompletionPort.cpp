/*
 * Emulates a completion port on epoll. An operation is tried at once; if it would block, it is
 * armed in its handle's read or write slot and epoll is asked for that direction. When the
 * descriptor turns ready, the syscall is retried and the finished operation is appended to the
 * port's mutex-guarded doubly linked queue. CompletionPort_Wait hands queued results out in order,
 * asking epoll when the queue is empty or after every COMPLETION_PORT_LOOK_EVERY handouts. An
 * eventfd registered with a null pointer carries Post and Wake to a blocked waiter.
 */
#include "platform/network/CompletionPort.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

// KIND_NONE is zero so that an op cleared by CompletionOp_Init has no kind.
enum { KIND_NONE = 0, KIND_READ, KIND_READV, KIND_WRITE, KIND_CONNECT, KIND_POSTED };

void CompletionOp_Init(CompletionOp* op) { memset(op, 0, sizeof(*op)); }

int CompletionPort_Init(CompletionPort* port) {
    port->q_first = port->q_last = nullptr;
    port->wake_requested = 0;
    port->handed_since_epoll = 0;
    // On failure the descriptors already made are closed and 0 is returned; the mutex is set up
    // only once all three steps worked, so a failed port needs no Free.
    port->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (port->epfd < 0) {
        return 0;
    }
    port->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->evfd < 0) {
        close(port->epfd);
        return 0;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    // queue_ready_ops tells the eventfd from a handle by this null pointer.
    ev.data.ptr = nullptr;  // null marks the eventfd
    if (epoll_ctl(port->epfd, EPOLL_CTL_ADD, port->evfd, &ev) < 0) {
        close(port->evfd);
        close(port->epfd);
        return 0;
    }
    pthread_mutex_init(&port->lock, nullptr);
    return 1;
}

void CompletionPort_Free(CompletionPort* port) {
    pthread_mutex_destroy(&port->lock);
    close(port->evfd);
    close(port->epfd);
}

// Marks the op queued and links it last; the caller holds port->lock.
static void queue_append_locked(CompletionPort* port, CompletionOp* op) {
    op->state = COMPLETION_OP_QUEUED;
    op->q_next = nullptr;
    op->q_prev = port->q_last;
    if (port->q_last) {
        port->q_last->q_next = op;
    } else {
        port->q_first = op;
    }
    port->q_last = op;
}

// Unlinks op from any place in the queue, moving q_first or q_last when op sat at an end; the
// caller holds the lock and op must be queued.
static void queue_remove_locked(CompletionPort* port, CompletionOp* op) {
    if (op->q_prev) {
        op->q_prev->q_next = op->q_next;
    } else {
        port->q_first = op->q_next;
    }
    if (op->q_next) {
        op->q_next->q_prev = op->q_prev;
    } else {
        port->q_last = op->q_prev;
    }
    op->q_prev = op->q_next = nullptr;
}

// The result fields are set before the lock; the unlock publishes them together with the queue
// link to whichever thread pops the op.
static void complete(CompletionPort* port, CompletionOp* op, int succeeded, size_t bytes, int error) {
    op->succeeded = succeeded;
    op->bytes = bytes;
    op->error = error;
    pthread_mutex_lock(&port->lock);
    queue_append_locked(port, op);
    pthread_mutex_unlock(&port->lock);
}

// A posted op has no handle, so cancelling it while queued only unlinks it. The eventfd write
// comes after the unlock, so a waiter it wakes finds the op queued.
void CompletionPort_Post(CompletionPort* port, CompletionOp* op, size_t bytes) {
    pthread_mutex_lock(&port->lock);
    op->kind = KIND_POSTED;
    op->port = port;
    op->handle = nullptr;
    op->succeeded = 1;
    op->bytes = bytes;
    op->error = 0;
    queue_append_locked(port, op);
    pthread_mutex_unlock(&port->lock);
    uint64_t one = 1;
    // A full counter still wakes the waiter; nothing to do on failure.
    (void)!write(port->evfd, &one, sizeof(one));
}

// The flag is what makes Wait return -1: the eventfd alone only ends the poll, and a wait that
// then hands out a completion may already have drained it.
void CompletionPort_Wake(CompletionPort* port) {
    __atomic_store_n(&port->wake_requested, 1, __ATOMIC_RELEASE);
    uint64_t one = 1;
    (void)!write(port->evfd, &one, sizeof(one));
}

static void update_events(CompletionHandle* h) {
    // Only directions with an armed op are asked for, and an unchanged set skips the syscall.
    // Example: read armed and write just finished turns EPOLLIN|EPOLLOUT into EPOLLIN.
    unsigned want = (h->read_op ? EPOLLIN : 0u) | (h->write_op ? EPOLLOUT : 0u);
    if (want == h->armed_events) {
        return;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = want;
    ev.data.ptr = h;
    epoll_ctl(h->port->epfd, EPOLL_CTL_MOD, h->fd, &ev);
    h->armed_events = want;
}

// Tries the operation's syscall. Returns 1 finished (result filled in
// through complete()), 0 would block, -1 hard error (errno).
static int try_op(CompletionHandle* h, CompletionOp* op, int* out_err, size_t* out_bytes) {
    ssize_t r;
    switch (op->kind) {
        case KIND_READ:
            // Interrupted calls are retried; EAGAIN falls through to return 0, so the op stays or
            // becomes armed.
            do {
                r = h->is_socket ? recv(h->fd, op->buf, op->len, 0) : read(h->fd, op->buf, op->len);
            } while (r < 0 && errno == EINTR);
            break;
        case KIND_READV:
            do {
                // For a readv, buf holds the iovec array and len its count, as StartReadv packs
                // them.
                r = readv(h->fd, (const struct iovec*)op->buf, (int)op->len);
            } while (r < 0 && errno == EINTR);
            break;
        case KIND_WRITE:
            do {
                // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
                // SIGPIPE.
                r = h->is_socket ? send(h->fd, op->buf, op->len, MSG_NOSIGNAL)
                                 : write(h->fd, op->buf, op->len);
            } while (r < 0 && errno == EINTR);
            break;
        case KIND_CONNECT: {
            int err = 0;
            socklen_t len = sizeof(err);
            // A nonblocking connect's outcome is read from SO_ERROR once the socket turns
            // writable; codes still pending leave the op armed.
            if (getsockopt(h->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
                err = errno;
            }
            if (err == EINPROGRESS || err == EALREADY) {
                return 0;
            }
            *out_bytes = 0;
            *out_err = err;
            // A connect carries no byte count; an error of 0 means it succeeded.
            return err ? -1 : 1;
        }
        default:
            return -1;
    }
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        *out_err = errno;
        return -1;
    }
    *out_bytes = (size_t)r;
    *out_err = 0;
    return 1;
}

static void process_ready(CompletionHandle* h, unsigned events) {
    // EPOLLERR and EPOLLHUP are reported without being asked for, and they retry both slots so
    // that the syscall itself reports the error or end of file to the op rather than leaving it
    // armed.
    CompletionOp* slots[2] = {(events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? h->read_op : nullptr,
                              (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ? h->write_op : nullptr};
    for (int i = 0; i < 2; i++) {
        CompletionOp* op = slots[i];
        if (!op) {
            continue;
        }
        int err = 0;
        size_t bytes = 0;
        int r = try_op(h, op, &err, &bytes);
        if (r == 0) {
            continue;
        }
        // Slot 0 is the read op, slot 1 the write op; a finished op leaves its slot before it is
        // queued.
        if (i == 0) {
            h->read_op = nullptr;
        } else {
            h->write_op = nullptr;
        }
        complete(h->port, op, r > 0, bytes, err);
    }
    // Dropping interest in a direction with nothing armed keeps a level-triggered ready descriptor
    // from waking every wait.
    update_events(h);
}

static int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps a change of wall time from moving a deadline.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Pops the oldest result and marks it idle under the lock, so a later Cancel of a handed-out op
// does nothing.
static CompletionOp* pop_first(CompletionPort* port) {
    pthread_mutex_lock(&port->lock);
    CompletionOp* op = port->q_first;
    if (op) {
        queue_remove_locked(port, op);
        op->state = COMPLETION_OP_IDLE;
    }
    pthread_mutex_unlock(&port->lock);
    return op;
}

int CompletionPort_HasQueued(CompletionPort* port) {
    pthread_mutex_lock(&port->lock);
    int queued = port->q_first != nullptr;
    pthread_mutex_unlock(&port->lock);
    return queued;
}

// Asks epoll once and queues the operations of the ready descriptors behind
// what is queued. Only a wait that may block drains the eventfd: a check made
// while completions are queued leaves it readable (level-triggered), so a
// wake-up it saw still ends the next blocking wait. Returns epoll_wait's
// result.
static int queue_ready_ops(CompletionPort* port, int wait_ms, int drain_wake) {
    struct epoll_event events[32];
    // At most 32 ready descriptors per call; the rest stay ready (level-triggered) for the next
    // look. Every look restarts the handout count.
    int n = epoll_wait(port->epfd, events, 32, wait_ms);
    port->handed_since_epoll = 0;
    for (int i = 0; i < n; i++) {
        CompletionHandle* h = (CompletionHandle*)events[i].data.ptr;
        if (!h) {
            if (drain_wake) {
                uint64_t v;
                (void)!read(port->evfd, &v, sizeof(v));
            }
            continue;
        }
        process_ready(h, events[i].events);
    }
    return n;
}

// Returns 1 with *out, -1 when CompletionPort_Wake was called, and 0 on timeout or when epoll_wait
// fails (errno set).
int CompletionPort_Wait(CompletionPort* port, int timeout_ms, CompletionOp** out) {
    // Under load a completion is nearly always queued already; the clock is
    // read only once the wait may really block.
    if ((*out = pop_first(port))) {
        // A queue that never empties would keep ready descriptors from being seen; a look at epoll
        // without waiting queues them behind what is already there.
        if (++port->handed_since_epoll >= COMPLETION_PORT_LOOK_EVERY) {
            queue_ready_ops(port, 0, 0);
        }
        return 1;
    }
    // A negative timeout waits without end, marked by deadline -1. Example: timeout 50 at now 1000
    // gives deadline 1050; at 1030 the wait is 20 ms, and past 1050 it is 0.
    int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    for (;;) {
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left < 0) {
                left = 0;
            }
            wait_ms = (int)left;
        }
        // A wake-up drained from the eventfd by the wait that handed out the
        // completion it arrived with is still owed: the eventfd will not end
        // this wait, so it must not block.
        if (__atomic_load_n(&port->wake_requested, __ATOMIC_ACQUIRE)) {
            wait_ms = 0;
        }
        // This wait may block, so it drains the eventfd.
        int n = queue_ready_ops(port, wait_ms, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        if ((*out = pop_first(port))) {
            return 1;
        }
        // The flag is checked after the queue, so a completion already there is handed out first
        // and the wake stays owed to a later call; the exchange to 0 consumes one wake.
        if (__atomic_exchange_n(&port->wake_requested, 0, __ATOMIC_ACQ_REL)) {
            return -1;
        }
        // Only an epoll call that found nothing ends the wait at the deadline; with n > 0 past the
        // deadline, the loop polls once more with 0 before giving up.
        if (n == 0 && deadline >= 0 && now_ms() >= deadline) {
            return 0;
        }
        // Checked again so that a result queued while the clock was read is handed out rather than
        // left behind a blocking wait.
        if ((*out = pop_first(port))) {
            return 1;
        }
    }
}

// An armed op leaves its handle's slot and epoll interest is updated; a queued one is unlinked, so
// its result is never handed out. An idle op is left as it is.
void CompletionPort_Cancel(CompletionOp* op) {
    if (op->state == COMPLETION_OP_ARMED) {
        CompletionHandle* h = op->handle;
        if (h->read_op == op) {
            h->read_op = nullptr;
        }
        if (h->write_op == op) {
            h->write_op = nullptr;
        }
        update_events(h);
        op->state = COMPLETION_OP_IDLE;
    } else if (op->state == COMPLETION_OP_QUEUED) {
        CompletionPort* port = op->port;
        pthread_mutex_lock(&port->lock);
        queue_remove_locked(port, op);
        op->state = COMPLETION_OP_IDLE;
        pthread_mutex_unlock(&port->lock);
    }
}

// The descriptor is made nonblocking because try_op relies on EAGAIN, and it is registered with no
// events, so epoll reports only errors and hangups until an op is armed.
int CompletionHandle_Init(CompletionHandle* h, CompletionPort* port, int fd, int is_socket) {
    h->port = port;
    h->fd = fd;
    h->is_socket = is_socket;
    h->armed_events = 0;
    h->read_op = h->write_op = nullptr;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        return 0;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = 0;
    ev.data.ptr = h;
    if (epoll_ctl(port->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        return 0;
    }
    h->registered = 1;
    return 1;
}

// Only armed ops are cancelled here: a finished op has already left its slot, so results of this
// handle already queued stay queued.
void CompletionHandle_CancelAll(CompletionHandle* h) {
    if (h->read_op) {
        CompletionPort_Cancel(h->read_op);
    }
    if (h->write_op) {
        CompletionPort_Cancel(h->write_op);
    }
}

// Cancels armed ops before leaving epoll; the descriptor itself is left open.
void CompletionHandle_Free(CompletionHandle* h) {
    CompletionHandle_CancelAll(h);
    if (h->registered) {
        epoll_ctl(h->port->epfd, EPOLL_CTL_DEL, h->fd, nullptr);
        h->registered = 0;
    }
}

// A result available at once is queued and still returns 1, so the caller always collects it
// through Wait. A hard error returns 0 with errno and queues nothing; otherwise the op takes its
// direction's slot.
static int start(CompletionHandle* h, CompletionOp* op, int kind, void* buf, size_t len) {
    op->kind = kind;
    op->port = h->port;
    op->handle = h;
    op->buf = buf;
    op->len = len;
    int err = 0;
    size_t bytes = 0;
    int r = try_op(h, op, &err, &bytes);
    if (r > 0) {
        complete(h->port, op, 1, bytes, 0);
        return 1;
    }
    if (r < 0) {
        errno = err;
        return 0;
    }
    op->state = COMPLETION_OP_ARMED;
    if (kind == KIND_READ || kind == KIND_READV) {
        h->read_op = op;
    } else {
        h->write_op = op;
    }
    update_events(h);
    return 1;
}

int CompletionHandle_StartRead(CompletionHandle* h, CompletionOp* op, void* buf, size_t len) {
    return start(h, op, KIND_READ, buf, len);
}

int CompletionHandle_StartReadv(CompletionHandle* h, CompletionOp* op, const struct iovec* iov, int count) {
    return start(h, op, KIND_READV, (void*)iov, (size_t)count);
}

int CompletionHandle_StartWrite(CompletionHandle* h, CompletionOp* op, const void* buf, size_t len) {
    return start(h, op, KIND_WRITE, (void*)buf, len);
}

// A connect that succeeds at once is queued like any result. EINPROGRESS arms the op in the write
// slot, since a nonblocking connect ends when the socket turns writable. Any other error returns 0
// with connect's errno.
int CompletionHandle_StartConnect(CompletionHandle* h, CompletionOp* op, const struct sockaddr* addr,
                                  socklen_t addrlen) {
    op->kind = KIND_CONNECT;
    op->port = h->port;
    op->handle = h;
    op->buf = nullptr;
    op->len = 0;
    int r;
    do {
        r = connect(h->fd, addr, addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        complete(h->port, op, 1, 0, 0);
        return 1;
    }
    if (errno != EINPROGRESS) {
        return 0;
    }
    op->state = COMPLETION_OP_ARMED;
    h->write_op = op;
    update_events(h);
    return 1;
}
