#include "platform/desktop/RootProgramOpening.h"

#include "platform/process/BrokenPipes.h"
#include "platform/process/EndSignals.h"
#include "platform/process/StandardDescriptors.h"

namespace platform {
namespace {

void Open(DisplayUse display, bool readEndSignals, void (*endAtOnce)()) {
    OpenStandardDescriptors();
    IgnoreBrokenPipes();
    // No other thread runs yet, so every later one leaves the signals to
    // the reader.
    if (readEndSignals) ReadEndSignalsFromStart(endAtOnce);
    UseRootsOwnEnvironment(display);
}

}  // namespace

void OpenRootProgram(DisplayUse display) { Open(display, false, nullptr); }

void OpenRootProgram(DisplayUse display, void (*endAtOnce)()) { Open(display, true, endAtOnce); }

}  // namespace platform
