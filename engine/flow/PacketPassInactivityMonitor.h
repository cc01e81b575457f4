// Passes packets through and calls a handler after every full interval in
// which no send was outstanding and none completed (used for keep-alives).
// Engine thread only; output and reactor must outlive the monitor.
#pragma once

#include "engine/flow/PacketPassInterface.h"
#include "engine/system/BReactor.h"

typedef void (*PacketPassInactivityMonitor_handler)(void *user);

struct PacketPassInactivityMonitor {
    PacketPassInterface *output;
    BReactor *reactor;
    PacketPassInactivityMonitor_handler handler;
    void *user;
    PacketPassInterface input;
    BTimer timer;
};

void PacketPassInactivityMonitor_Init(PacketPassInactivityMonitor *o, PacketPassInterface *output, BReactor *reactor,
                                      btime_t interval, PacketPassInactivityMonitor_handler handler, void *user);
void PacketPassInactivityMonitor_Free(PacketPassInactivityMonitor *o);
PacketPassInterface *PacketPassInactivityMonitor_GetInput(PacketPassInactivityMonitor *o);
