// CShutdownNotices: the system's end-of-session notices for the main
// window.
//
// - SIGTERM, SIGHUP and SIGINT: the process's one reader of them
//   (platform/process/EndSignals.h) starts with the program's opening
//   (platform/desktop/RootProgramOpening.h), the first thing in main,
//   before the display or any other thread: a display client can hold
//   the start inside the application object for as long as it likes. Until
//   an object takes the end over, a signal runs the start's own end
//   (nothing of the machine changed yet); while an object lives it calls
//   its `exit` on the reader's thread, not on the UI thread, which a
//   display client can hold (platform/process/EndGuard.h); once the last object
//   went, the end is already under way and a signal is dropped.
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
