/*
 * Runs one thread that reads SIGTERM, SIGHUP and SIGINT from a signalfd. Under the reader's lock
 * it calls the taker, or, before any takeover, the start's endAtOnce. StartReader builds the
 * reader once under g_readerMutex; TakeEndSignals and ReleaseEndSignals set and clear the taker
 * under the reader's lock.
 */
#include "platform/process/EndSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/CrashSignals.h"

namespace platform {
namespace {

sigset_t EndSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

// The compare-exchange from 0 keeps only the first signal: SIGINT followed by SIGTERM leaves
// SIGINT.
std::atomic<int> g_firstSignal{0};

struct SignalReader {
    std::mutex lock;
    // Called under the lock, so a taker that goes waits for a call running
    // on its behalf.
    std::function<void()> taker;
    // A taker took the end over once: the start's own end is past.
    bool takenOver = false;
    void (*endAtOnce)() = nullptr;
    int signalFd = -1;

    void Run() {
        ScopedAltSignalStack altStack;
        for (;;) {
            pollfd p{signalFd, POLLIN, 0};
            // Waits without a time-out; any error other than EINTR ends the reader's thread.
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            signalfd_siginfo info;
            bool any = false;
            // The descriptor is non-blocking, so this drains every queued signal and stops at the
            // first short read; several signals lead to a single call below.
            while (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
                // The first one asked for the end: later ones only repeat it.
                int none = 0;
                g_firstSignal.compare_exchange_strong(none, int(info.ssi_signo));
                any = true;
            }
            // A wake with nothing read calls nobody.
            if (!any) continue;
            std::lock_guard<std::mutex> hold(lock);
            // Once a taker has been set, even after its release, endAtOnce never runs again and a
            // signal calls nothing.
            if (taker)
                taker();
            else if (!takenOver && endAtOnce)
                endAtOnce();
        }
    }
};

std::mutex g_readerMutex;
SignalReader* g_reader = nullptr;  // with g_readerMutex

SignalReader* StartReader(void (*endAtOnce)()) {
    std::lock_guard<std::mutex> hold(g_readerMutex);
    if (g_reader) return g_reader;
    // The signals are blocked before the signalfd exists, so one that arrives in between stays
    // pending for it instead of taking its default action.
    BlockEndSignals();
    sigset_t set = EndSignalSet();
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto* reader = new SignalReader;
    reader->signalFd = fd;
    reader->endAtOnce = endAtOnce;
    try {
        std::thread(&SignalReader::Run, reader).detach();
    } catch (const std::system_error&) {
        close(fd);
        delete reader;
        return nullptr;
    }
    g_reader = reader;
    return reader;
}

}  // namespace

void BlockEndSignals() {
    sigset_t set = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool ReadEndSignalsFromStart(void (*endAtOnce)()) { return StartReader(endAtOnce) != nullptr; }

bool TakeEndSignals(std::function<void()> taker) {
    // A reader that already runs keeps its endAtOnce; a reader started here has none.
    SignalReader* reader = StartReader(nullptr);
    if (!reader) return false;
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->taker = std::move(taker);
    reader->takenOver = true;
    return true;
}

void ReleaseEndSignals() {
    SignalReader* reader = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_readerMutex);
        reader = g_reader;
    }
    if (!reader) return;
    // This is the lock Run holds around each call, hence the wait for a call that is running.
    std::lock_guard<std::mutex> hold(reader->lock);
    reader->taker = nullptr;
}

bool EndSignalsHaveAReader() {
    std::lock_guard<std::mutex> hold(g_readerMutex);
    return g_reader != nullptr;
}

int FirstEndSignal() { return g_firstSignal.load(); }

}  // namespace platform
