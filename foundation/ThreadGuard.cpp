#include "foundation/ThreadGuard.h"

#include <cstdio>

void ReportEscapedException(const char* role) noexcept {
    const char* what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s ended by an exception: %s\n", role ? role : "thread", what);
}
