// CShutdownNotices: the system's end-of-session notices for the main
// window.
//
// - SIGTERM, SIGHUP and SIGINT: they stay blocked in every thread
//   (BlockSignals, first thing in main, before any thread starts, so no
//   other handler, the engine's included, takes them) and a thread of the
//   object's own reads them from a signalfd and calls `exit` there, not on
//   the UI thread, which a display client can hold (ui/EndGuard.h).
// - logind's PrepareForShutdown and PrepareForSleep (system bus): the
//   object holds a "delay" inhibitor; when either says "about to", the
//   disconnect runs first and the inhibitor is released so the system goes
//   on; after a resume the inhibitor is taken again. Without a system bus
//   or logind only the signals are watched.
//
// One object at a time. Made and destroyed on the UI thread; `disconnect`
// runs there.
#pragma once

#include <functional>
#include <memory>

class CShutdownNotices {
public:
    // exit: asks for the program's end, on the reader's thread (so it only
    // posts to the window); disconnect: the disconnect, run to its end.
    CShutdownNotices(std::function<void()> exit, std::function<void()> disconnect);
    ~CShutdownNotices();
    CShutdownNotices(const CShutdownNotices&) = delete;
    CShutdownNotices& operator=(const CShutdownNotices&) = delete;

    // Blocks the three signals in the calling thread (and so in every
    // thread it starts later).
    static void BlockSignals();
    // Whether logind's inhibitor is held now.
    bool HoldsInhibitor() const;
    // What logind's notices do (also for tests).
    void OnPrepare(bool starting);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
