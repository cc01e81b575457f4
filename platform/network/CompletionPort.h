// Completion port: overlapped-style I/O over level-triggered epoll plus an
// eventfd. An operation is started on a descriptor (the syscall is tried at
// once; on would-block the descriptor is armed in epoll), and its completion
// is handed out only by CompletionPort_Wait, exactly once, in the order the
// operations finished. Any thread may post a completion; everything else
// (start, cancel, wait, handle set-up) belongs to the one thread that owns
// the port. Operations and handles live inside their owners: the layer
// allocates nothing per operation. Every descriptor it makes is close-on-exec.
//
// Completions that finished at once are handed out first, but never for long
// at the expense of operations that wait for readiness: after every
// COMPLETION_PORT_LOOK_EVERY completions handed out in a row, the wait looks
// at readiness without blocking and queues what it finds behind what is
// already queued. A busy machine (a device that always has a packet, flows
// that always have data) would otherwise keep the queue from ever emptying,
// and a connect or a reply that must wait would wait until it did.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/uio.h>

struct CompletionPort;
struct CompletionHandle;

enum { COMPLETION_PORT_LOOK_EVERY = 32 };

enum {
    COMPLETION_OP_IDLE = 0,    // not started, or completion handed out, or cancelled
    COMPLETION_OP_ARMED = 1,   // waiting for its descriptor to be ready
    COMPLETION_OP_QUEUED = 2,  // finished, waiting to be handed out by the wait
};

// One overlapped operation. Zero it (CompletionOp_Init) before first use.
// After the wait hands it out: succeeded, bytes and error hold the result.
struct CompletionOp {
    int state;
    int kind;
    CompletionPort* port;      // set when started or posted
    CompletionHandle* handle;  // null for posted completions
    void* buf;
    size_t len;
    int succeeded;
    size_t bytes;
    int error;  // errno of a failed operation
    CompletionOp* q_prev;
    CompletionOp* q_next;
};

// A descriptor associated with a port; one read-side and one write-side
// operation (a connect counts as write-side) may be outstanding at a time.
// The handle never closes the descriptor.
struct CompletionHandle {
    CompletionPort* port;
    int fd;
    int is_socket;  // sends use MSG_NOSIGNAL
    unsigned armed_events;
    int registered;
    CompletionOp* read_op;
    CompletionOp* write_op;
};

struct CompletionPort {
    int epfd;
    int evfd;
    pthread_mutex_t lock;  // guards the completed queue (posts come from other threads)
    CompletionOp* q_first;
    CompletionOp* q_last;
    int wake_requested;      // atomic; set by CompletionPort_Wake, cleared by the wait that returns -1
    int handed_since_epoll;  // completions handed out since epoll was last asked
};

int CompletionPort_Init(CompletionPort* port);
// All handles must have been freed.
void CompletionPort_Free(CompletionPort* port);

// Thread-safe. Queues op as a successful completion carrying bytes.
// op must be idle and not owned by a handle.
void CompletionPort_Post(CompletionPort* port, CompletionOp* op, size_t bytes);
// Thread-safe. Makes a blocked (or the next) wait return -1 when it has no
// completion to give.
void CompletionPort_Wake(CompletionPort* port);

// Waits up to timeout_ms (negative: no limit) for a completion.
// Returns 1 and the op in *out (now idle, result filled), 0 on time-out,
// -1 when woken by CompletionPort_Wake without a completion.
int CompletionPort_Wait(CompletionPort* port, int timeout_ms, CompletionOp** out);

// Thread-safe. Whether a completion is queued, so that a wait would hand
// it out without blocking.
int CompletionPort_HasQueued(CompletionPort* port);

// Takes effect at once: an armed op is disarmed, a queued one dropped.
// Either way the op never completes afterwards. Does nothing to an idle op.
void CompletionPort_Cancel(CompletionOp* op);

void CompletionOp_Init(CompletionOp* op);

// Makes fd non-blocking and close-on-exec and associates it. Returns 1/0.
int CompletionHandle_Init(CompletionHandle* h, CompletionPort* port, int fd, int is_socket);
// Cancels the handle's operations and takes fd out of epoll (fd stays open).
void CompletionHandle_Free(CompletionHandle* h);
// Cancels both operations of the handle.
void CompletionHandle_CancelAll(CompletionHandle* h);

// Start functions return 1 when the operation is under way (its completion
// will come out of the wait, even when it finished at once) and 0 when it
// failed to start (errno set; nothing will complete).
int CompletionHandle_StartRead(CompletionHandle* h, CompletionOp* op, void* buf, size_t len);
// A read scattered over count pieces (readv); iov must stay valid until the
// operation completes or is cancelled.
int CompletionHandle_StartReadv(CompletionHandle* h, CompletionOp* op, const struct iovec* iov, int count);
int CompletionHandle_StartWrite(CompletionHandle* h, CompletionOp* op, const void* buf, size_t len);
int CompletionHandle_StartConnect(CompletionHandle* h, CompletionOp* op, const struct sockaddr* addr,
                                  socklen_t addrlen);
