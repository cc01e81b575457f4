#include "engine/system/BSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <atomic>

#include "engine/base/BLog.h"
#include "platform/process/CrashSignals.h"
#include "platform/process/EndSignals.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BSignal

namespace {

struct Signal {
    BReactor *reactor;
    BSignal_handler handler;
    void *user;
    BReactorIOCPOverlapped olap;
    pthread_mutex_t lock;
    CompletionPort *port;     // null once finished
    std::atomic<int> posted;  // a post is on its way to the loop
    int capturing;
    int finished;
    // The handlers, the pipe and the watcher are ours (none where the
    // process has its own reader of the end signals).
    int handlers;
    int pipe_fds[2];
    pthread_t watcher;
    struct sigaction old_int;
    struct sigaction old_term;
};

Signal g_sig;
// The write end seen by the async-signal handler; -1 when not capturing.
volatile sig_atomic_t g_wake_fd = -1;

const char kSignalByte = 's';
const char kStopByte = 'q';

void on_signal(int)
{
    int saved = errno;
    int fd = g_wake_fd;
    if (fd >= 0) {
        (void)!write(fd, &kSignalByte, 1);
    }
    errno = saved;
}

void *watcher_main(void *)
{
    platform::ScopedAltSignalStack altStack;
    for (;;) {
        char c;
        ssize_t r = read(g_sig.pipe_fds[0], &c, 1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || c == kStopByte) {
            return nullptr;
        }
        pthread_mutex_lock(&g_sig.lock);
        // Only one signal is outstanding at a time: a repeat while the
        // first is still queued says nothing new.
        if (g_sig.port && !g_sig.posted.exchange(1)) {
            CompletionPort_Post(g_sig.port, &g_sig.olap.olap, 0);
        }
        pthread_mutex_unlock(&g_sig.lock);
    }
}

void olap_handler(void *, int event, size_t)
{
    if (event == BREACTOR_IOCP_EVENT_EXITING) {
        BReactorIOCPOverlapped_Free(&g_sig.olap);
        return;
    }
    g_sig.posted.store(0);
    if (!g_sig.finished) {
        g_sig.handler(g_sig.user);
    }
}

}  // namespace

int BSignal_Init(BReactor *reactor, BSignal_handler handler, void *user)
{
    g_sig.reactor = reactor;
    g_sig.handler = handler;
    g_sig.user = user;
    BLog(BLOG_DEBUG, "BSignal initializing");
    BReactorIOCPOverlapped_Init(&g_sig.olap, reactor, nullptr, olap_handler);
    pthread_mutex_init(&g_sig.lock, nullptr);
    g_sig.port = BReactor_GetIOCP(reactor);
    g_sig.posted.store(0);

    // Inside the program the end signals have their one reader already
    // (EndSignals.h): blocked in every thread, they reach it alone, and the
    // program ends the engine in its own order. A handler here would take
    // them the moment anything unblocked them. The standalone engine has
    // no such reader and takes them itself.
    g_sig.handlers = !platform::EndSignalsHaveAReader();
    if (g_sig.handlers) {
        if (pipe2(g_sig.pipe_fds, O_CLOEXEC) < 0) {
            goto fail0;
        }
        if (pthread_create(&g_sig.watcher, nullptr, watcher_main, nullptr) != 0) {
            goto fail1;
        }
        g_wake_fd = g_sig.pipe_fds[1];
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGINT, &sa, &g_sig.old_int) < 0) {
            goto fail2;
        }
        if (sigaction(SIGTERM, &sa, &g_sig.old_term) < 0) {
            sigaction(SIGINT, &g_sig.old_int, nullptr);
            goto fail2;
        }
    }
    g_sig.capturing = 1;
    g_sig.finished = 0;
    return 1;

fail2:
    g_wake_fd = -1;
    (void)!write(g_sig.pipe_fds[1], &kStopByte, 1);
    pthread_join(g_sig.watcher, nullptr);
fail1:
    close(g_sig.pipe_fds[0]);
    close(g_sig.pipe_fds[1]);
fail0:
    BLog(BLOG_ERROR, "SetConsoleCtrlHandler failed");
    pthread_mutex_destroy(&g_sig.lock);
    BReactorIOCPOverlapped_Free(&g_sig.olap);
    return 0;
}

void BSignal_Finish(void)
{
    // Unregister first: a signal after this point takes the previous
    // disposition and never reaches our (soon gone) objects.
    if (g_sig.handlers) {
        sigaction(SIGINT, &g_sig.old_int, nullptr);
        sigaction(SIGTERM, &g_sig.old_term, nullptr);
        g_wake_fd = -1;
    }
    pthread_mutex_lock(&g_sig.lock);
    g_sig.port = nullptr;
    pthread_mutex_unlock(&g_sig.lock);
    if (g_sig.handlers) {
        (void)!write(g_sig.pipe_fds[1], &kStopByte, 1);
        pthread_join(g_sig.watcher, nullptr);
        close(g_sig.pipe_fds[0]);
        close(g_sig.pipe_fds[1]);
        g_sig.handlers = 0;
    }
    pthread_mutex_destroy(&g_sig.lock);
    BReactorIOCPOverlapped_Free(&g_sig.olap);
    g_sig.finished = 1;
    g_sig.capturing = 0;
}
