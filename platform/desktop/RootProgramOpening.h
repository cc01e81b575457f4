// The opening of every program that runs as root, the first statement of
// its main(): descriptors 0, 1 and 2 open (StandardDescriptors.h), a reader
// that went away no longer ends it (BrokenPipes.h), and root's own
// environment before any library reads a user's (RootEnvironment.h). A
// program with an end of its own for a signal at the start has the end
// signals' reader started between the last two, before any other thread
// (EndSignals.h). What must run before the libraries' own start is the
// file of main()'s part: LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES.
#pragma once

#include "platform/desktop/RootEnvironment.h"

namespace platform {

void OpenRootProgram(DisplayUse display);
// Until an end is taken over, a signal runs endAtOnce on the reader's
// thread (ReadEndSignalsFromStart).
void OpenRootProgram(DisplayUse display, void (*endAtOnce)());

}  // namespace platform
