// Result codes of the user-space TCP/IP stack and its consistency check.
//
// Results travel as small signed values that callers must look at; the
// engine logs them as numbers. TCPIP_CHECK guards the stack's own
// bookkeeping, never its input: a violation is a programming error, so the
// operation's name and the check text go to standard error and the process
// stops.
#pragma once
#include <cstdint>

typedef int8_t err_t;

enum : err_t {
    E_OK = 0,
    E_NOMEM = -1,
    E_BUFFER = -2,
    E_NOROUTE = -4,
    E_INUSE = -8,
    E_ABORTED = -10,
    E_RESET = -11,
    E_CLOSED = -12,
    E_NOTCONN = -13,
    E_BADARG = -14,
};

[[noreturn]] void tcpip_check_failed(const char *op, const char *text);

#define TCPIP_CHECK(op, text, cond)           \
    do {                                      \
        if (!(cond))                          \
            tcpip_check_failed((op), (text)); \
    } while (0)
