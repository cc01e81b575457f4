// Helper programs that did not end within their time during this connect.
//
// A helper that does not answer (a resolvectl whose service hangs) would
// cost every later call of it its whole time-out: five calls of a connect,
// five times ten seconds. While a round runs on a thread (the connect's
// steps run in one), a helper program that timed out on that thread is not
// started again there until the round ends: RunProcess and
// RunProcessWithInput fail its later calls at once, as if it had timed out
// again. The round ends with the connect's steps, before any give-back of
// what they laid: without a round (every other thread, every give-back)
// nothing is remembered, so a helper is tried anew each time.
#pragma once

#include <string>

namespace platform {

// A round on the calling thread, from construction to End or destruction.
class HelperRound {
public:
    HelperRound();
    ~HelperRound();
    HelperRound(const HelperRound&) = delete;
    HelperRound& operator=(const HelperRound&) = delete;
    // Forgets what timed out; later calls on this thread try every helper.
    void End();

private:
    bool m_running = true;
};

// The program at `path` did not end within its time. True when a round on
// the calling thread remembers it.
bool NoteHungHelper(const std::string& path);
// Whether the program at `path` timed out earlier in the calling thread's
// round.
bool IsHungHelper(const std::string& path);

}  // namespace platform
