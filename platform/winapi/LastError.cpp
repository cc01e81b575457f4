#include "platform/winapi/LastError.h"

#include <cerrno>

namespace platform {

namespace {
// Per thread, so a code stored on one thread never shows in another's GetLastError.
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t SetLastErrorFromErrno() {
    t_lastError = static_cast<uint32_t>(errno);
    return t_lastError;
}

}  // namespace platform
