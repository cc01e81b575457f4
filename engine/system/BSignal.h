// Delivers SIGINT and SIGTERM (the console's control events) into the
// reactor: the signal handler only wakes a watcher thread, which posts a
// completion to the reactor's port; the loop then calls the handler on the
// engine thread. Process-wide, one instance. BSignal_Finish restores the
// previous signal dispositions and stops the watcher, so nothing is posted
// to a port that may be gone. In a process that reads its end signals
// itself (platform/process/EndSignals.h: the program, which runs the engine
// inside it) no handler is installed and the signal never reaches the loop:
// the program has no console of the engine's, and ends the engine itself.
#pragma once

#include "engine/system/BReactor.h"

typedef void (*BSignal_handler)(void *user);

int BSignal_Init(BReactor *reactor, BSignal_handler handler, void *user);
void BSignal_Finish(void);
