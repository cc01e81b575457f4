#include "platform/winapi/ServiceControl.h"

namespace platform {

namespace {
int gManager;  // its address is the handle
}

SC_HANDLE OpenServiceManager() { return &gManager; }

void CloseServiceManager(SC_HANDLE) {}

}  // namespace platform
