// Helper programs that did not end within their time during this connect.
//
// A helper that does not answer (a resolvectl whose service hangs) would
// cost every later call of it its whole time-out: five calls of a connect,
// five times ten seconds. Once a round was begun (the connect begins one),
// a helper program that timed out is not started again until the next
// round: RunProcess and RunProcessWithInput fail its later calls at once,
// as if it had timed out again. Without a round nothing is remembered.
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// A new round: every helper is tried again.
void BeginHelperRound();
// The program at `path` did not end within its time. True when a round
// remembers it.
bool NoteHungHelper(const std::string& path);
// Whether the program at `path` timed out earlier in this round.
bool IsHungHelper(const std::string& path);

}  // namespace platform
