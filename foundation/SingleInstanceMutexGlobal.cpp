#include "foundation/SingleInstanceMutex.h"

// In its own file so that only the program (which refers to it) takes the
// lock, not every tool and test linked with the foundation library.
CSingleInstanceMutex gSingleInstanceMutex(kSingleInstanceMutexName);
