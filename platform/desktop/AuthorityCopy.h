// The X authority file of root's libxcb. Named by whoever started the
// program, it was read by libxcb as root, by name, record by record with
// the stop signals blocked: a user's sparse file of gigabytes held root's
// start for hours, deaf to SIGTERM, and any check of the name could be
// undone by swapping the file for a FIFO in the user's own folder. Read
// with only the file-system ids switched, root kept its other powers
// (through /proc/<pid>/cwd of a root process it reached folders the user
// cannot enter), a user's file system that never answers held it for good,
// and the switch left the program undumpable. So the file is read once, by
// a process that is wholly the user, bounded in bytes and in time, and
// root's libraries get a copy of root's own.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A desktop's authority file holds a few cookies.
constexpr size_t kAuthorityFileLimit = 64 * 1024;
// How long the start waits for the reader.
constexpr int kAuthorityReadSeconds = 2;

// Reads the file `given` in a forked process that is wholly the desktop
// user (DesktopUser(): that user's groups, gid and uid, no capability left,
// no descriptor of ours but the answer's pipe), which looks at the entry
// through an O_PATH descriptor and opens it through that descriptor only
// when it is a regular file of at most kAuthorityFileLimit bytes, so a FIFO
// or a device is never opened, and sends the bytes back. For root's own
// start the reader stays root and takes the file only by the rule for what
// root takes (OpenOwnEntry in Folders.h: every folder and link from "/" on
// root's own, none open to others unless sticky, no link on procfs, a
// regular file) when it is root's and nobody else may write it: the name
// may be a user's choice (`su` without `-` keeps the user's environment).
// The wait is kAuthorityReadSeconds at most whatever signals arrive, one
// poll on the reader's pidfd and its answer: a reader that has not answered
// and ended by then is killed, and the read fails "not read within 2 s"
// when its answer was not whole. The reader is no child of ours (a process
// in between starts it and ends once the reader has ended or was killed),
// so one killed while a file system holds it is reaped by whoever reaps
// orphans when it goes. Both start with an empty signal mask and the
// default dispositions and die with their parent, so no end of ours leaves
// them running; the one in between dies with the calling thread, so call
// it from the thread of the start, which lasts as long as the process.
// This process's own credentials never change. The bytes go into a new
// file of root's, mode 0600, in the run folder (RunFolder.h), held locked
// (flock) as long as this process lives. True with the copy's path in
// *copy, removed at exit or by an end that runs no exit() (the end's
// list, RunFiles.h); false with the reason in *why.
bool CopyAuthorityFile(const std::string& given, std::string* copy, std::string* why);

// The start's step for the display: running as root with XAUTHORITY set,
// XAUTHORITY becomes root's copy of the file it names, or is dropped with
// "XAUTHORITY <path> ignored: <why>" on stderr. After the environment rule
// (RootEnvironment.h), which settles the run folder, on the start's thread
// before the application object exists (it sets the environment).
void UseAuthorityCopy();

// Removes the copies in the run folder whose lock nobody holds (a crash or
// a kill left them): part of the start-up repair. A copy whose process
// still runs stays, whatever its number (a number reused, or a process in
// another pid namespace, says nothing).
void RemoveLeftAuthorityCopies();

}  // namespace platform
