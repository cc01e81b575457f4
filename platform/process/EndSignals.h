// The process's one reader of the end signals (SIGTERM, SIGHUP, SIGINT).
//
// They stay blocked in every thread, and one reader thread takes them from
// a signalfd (ReadEndSignalsFromStart, the first thing in main, before any
// other thread, so that every later thread leaves them to it). Until an
// end is taken over (TakeEndSignals), a signal runs the start's own end
// (`endAtOnce`, nothing of the machine changed yet); while a taker is set
// it is called on the reader's thread, never on the thread the program's
// end runs on, which may be held (a display client, a helper that does not
// answer); once the last taker went, the end is already under way and a
// signal is dropped. The reader lives until the process ends (never
// joined, never freed: a signal may come during static destruction).
#pragma once

#include <functional>

namespace platform {

// Blocks the three signals in the calling thread (and so in every thread
// it starts later).
void BlockEndSignals();
// Blocks the three signals and starts the reader, once; before any other
// thread. Until a taker is set, a signal runs `endAtOnce` on the reader's
// thread (null: nothing); it must not return to the start: it ends the
// process. False when the reader could not start.
bool ReadEndSignalsFromStart(void (*endAtOnce)());
// From now on a signal calls `taker` on the reader's thread (it only asks
// for the end: it must not wait for it). Starts the reader when it does not
// run yet. False when the reader could not start (no signalfd, no thread).
bool TakeEndSignals(std::function<void()> taker);
// The taker goes; it returns once a call running on the taker's behalf has
// ended. Later signals are dropped.
void ReleaseEndSignals();
// Whether the reader runs in this process: the end signals are its alone,
// and no library of ours may install a handler for them.
bool EndSignalsHaveAReader();
// The first end signal the reader took (SIGTERM, ...), 0 before any: for a
// line that names what ended the run.
int FirstEndSignal();

}  // namespace platform
