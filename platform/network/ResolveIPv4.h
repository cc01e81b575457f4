// The system resolver for IPv4: the first IPv4 address of a host name or
// dotted address. Blocks for as long as the system's lookup takes; safe on
// any thread. Callers that cache or count answers do so themselves.
#pragma once

#include <netinet/in.h>

namespace platform {

// False (out untouched) for an empty host, a name without an IPv4 address
// or a failed lookup.
bool ResolveIPv4(const char* host, in_addr* out);

}  // namespace platform
