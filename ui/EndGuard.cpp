/*
 * Runs the guard's watcher thread: it sleeps until Request or the destructor wakes it, then gives
 * the normal end deadlineMs_ to destroy the guard. If that time passes first, it runs the
 * give-back callback, writes one status line to standard error, removes the run files and ends
 * with _exit and the configured status.
 */
#include "ui/EndGuard.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/CrashSignals.h"
#include "platform/MessageLines.h"

// The thread starts in the initializer list, so lock_, wake_ and the flags, which are declared
// before thread_, already exist when Run begins.
CEndGuard::CEndGuard(Ending ending, int deadlineMs)
    : ending_(std::move(ending)), deadlineMs_(deadlineMs), thread_(&CEndGuard::Run, this) {}

CEndGuard::~CEndGuard() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CEndGuard::Request() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        requested_ = true;
    }
    wake_.notify_all();
}

void CEndGuard::Run() {
    platform::ScopedAltSignalStack altStack;
    {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs_);
        // True when the destructor set stopping_ in time; a second Request does not restart the
        // clock.
        if (wake_.wait_until(hold, deadline, [this] { return stopping_; })) return;
    }
    bool gaveBack = ending_.giveBack && ending_.giveBack();
    // stderr is unbuffered: the line is out before _exit. No fflush(nullptr):
    // the held thread may own a stream's lock.
    platform::PrintMessageLine(stderr, platform::MessageLine::kStatus,
                               gaveBack
                                   ? L"Ended without the window, which did not answer: the network settings "
                                     L"were given back."
                                   : L"Ended without the window, which did not answer.");
    if (ending_.removeRunFiles) ending_.removeRunFiles();
    _exit(ending_.status);
}
