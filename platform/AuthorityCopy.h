// The X authority file of root's libxcb. Named by whoever started the
// program, it was read by libxcb as root, by name, record by record with
// the stop signals blocked: a user's sparse file of gigabytes held root's
// start for hours, deaf to SIGTERM, and any check of the name could be
// undone by swapping the file for a FIFO in the user's own folder. So the
// file is read once, bounded, as the desktop user, and root's libraries
// get a copy of root's own.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A desktop's authority file holds a few cookies.
constexpr size_t kAuthorityFileLimit = 64 * 1024;

// Reads the file `given` with the file-system identity of the desktop user
// (DesktopUser(), groups included: only what that user may read is taken),
// its type learnt before it is opened for reading, so that nothing but a
// regular file of at most kAuthorityFileLimit bytes is read; then writes
// its bytes into a new file of root's, mode 0600, named after this process
// in the run folder (SingleInstance.h). True with the copy's path in
// *copy, removed at exit (RemoveAuthorityCopy); false with the reason in
// *why. Call it before any thread starts: the identity is the calling
// thread's.
bool CopyAuthorityFile(const std::string& given, std::string* copy, std::string* why);

// Removes this process's copy; runs at exit as well.
void RemoveAuthorityCopy();

// Removes the copies in the run folder whose process no longer runs (a
// crash or a kill left them): part of the start-up repair.
void RemoveLeftAuthorityCopies();

}  // namespace platform
