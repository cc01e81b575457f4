#include "platform/process/RunFiles.h"

#include "platform/desktop/AuthorityCopy.h"
#include "platform/process/InstanceChannel.h"

namespace platform {

void RemoveOwnRunFiles() {
    RemoveInstanceChannelSocket();
    RemoveAuthorityCopy();
}

}  // namespace platform
