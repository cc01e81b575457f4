/*
 * Runs both removals of this process's run files, channel socket first.
 */
#include "platform/RunFiles.h"

#include "platform/AuthorityCopy.h"
#include "platform/InstanceChannel.h"

namespace platform {

void RemoveOwnRunFiles() {
    RemoveInstanceChannelSocket();
    RemoveAuthorityCopy();
}

}  // namespace platform
