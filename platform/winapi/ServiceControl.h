// Service control and firewall exceptions: no such managers exist here, so
// both layers keep their callers' contract and change nothing on the
// machine. Services report as present and already in the wanted state;
// firewall exceptions report as added and open nothing.
#pragma once

#include <cstdint>

namespace platform {

using SC_HANDLE = void*;

// A non-null handle standing for the service manager.
SC_HANDLE OpenServiceManager();
void CloseServiceManager(SC_HANDLE manager);

}  // namespace platform
