/*
 * Rethrows the exception in flight to read its message, which is only available for std::exception
 * types, then prints one line with the role, or "thread" when role is null.
 */
#include "foundation/ThreadGuard.h"
#include "platform/text/TerminalText.h"

#include <cstdio>

void ReportEscapedException(const char* role) noexcept {
    const char* what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    platform::PrintTerminalLine(stderr, "%s ended by an exception: %s", role ? role : "thread", what);
}
