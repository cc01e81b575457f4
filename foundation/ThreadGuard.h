// RunGuarded: the one way a thread entry of ours runs its body. An
// exception that escapes the body (a failed allocation while a buffer grows,
// a library that throws) is written to standard error with the entry's role
// and then ends only that body: the connection or job it served, never the
// process. The caller undoes what the body left behind (counters, sockets,
// registrations) after RunGuarded returns, so that happens either way.
#pragma once

#include <exception>

// Writes the exception in flight (call only inside a catch) with the role.
void ReportEscapedException(const char* role) noexcept;

// True when the body returned, false when an exception ended it.
template <class Body>
bool RunGuarded(const char* role, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        ReportEscapedException(role);
        return false;
    }
}
