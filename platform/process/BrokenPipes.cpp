/*
 * Ignores SIGPIPE process-wide, so writes to a closed reader return EPIPE.
 */
#include "platform/process/BrokenPipes.h"

#include <csignal>

namespace platform {

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
