// What this process made in the run folder that a normal end removes: the
// main window's socket and the copy of the X authority file. For an end
// that runs no destructor and no exit() (a signal at the start, Qt's fatal
// path, the end guard's _exit): any thread, async-signal-safe (each only
// unlinks a path set aside when it was made).
#pragma once

namespace platform {

void RemoveOwnRunFiles();

}  // namespace platform
