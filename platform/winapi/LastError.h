// The calling thread's last error code, as the Windows-shaped code above the
// platform layer expects to read it after a failed call.
//
// Each thread has its own value, 0 until something sets it. Layers store
// errno values (or their own codes) here; nothing clears it on success.
#pragma once

#include <cstdint>

namespace platform {

// The value last stored by SetLastError on this thread.
uint32_t GetLastError();

// Stores the code for this thread only.
void SetLastError(uint32_t code);

// Stores errno as this thread's last error and returns it.
uint32_t SetLastErrorFromErrno();

}  // namespace platform
