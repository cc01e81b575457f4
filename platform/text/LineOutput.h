// Where the programs' lines leave for a terminal or a pipe without ever
// holding the thread that says them. A terminal whose output is stopped
// (Ctrl-S, TCOOFF) or a pipe nobody reads blocks a write(2) for as long as
// it lasts; a status line said inside a disconnect would then hold the
// give-back with it. So a line goes out at once only as far as the
// descriptor takes it without waiting (a regular file always does; a pipe
// or terminal is written through an open file of our own with O_NONBLOCK,
// a socket with MSG_DONTWAIT), and what is left goes to one writer thread,
// which waits for the descriptor with poll(). The descriptor's own flags
// stay untouched: O_NONBLOCK belongs to the open file, which a terminal
// shares with the shell that started us.
//
// Lines keep their order per descriptor and each goes out in one write
// (but where a terminal took only part of it). What does not fit the queue
// (64 KiB per descriptor) is dropped and counted, and the count is said
// where the lines went missing. A descriptor that fails (EPIPE, EBADF)
// drops what it holds, and so does one that is closed or open for reading
// only: what a descriptor may do never changes. A normal exit waits at
// most half a second for what is queued. A line never stops the program:
// a background process on a terminal set to `tostop` writes with SIGTTOU
// blocked in the writing thread, which the kernel lets through.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace platform {

// Writes what descriptor `fd` takes now, never waiting: the count written
// (0: none, it would wait), or -1 when the descriptor failed (EPIPE, EBADF)
// and the bytes are to be dropped. The one try for a line said on the way
// out, where no writer thread will be left to finish it.
ssize_t WriteWhatFits(int fd, const std::string& bytes);

// `bytes` (whole lines, each ending in a newline) for descriptor `fd`.
void WriteLinesWithoutBlocking(int fd, std::string bytes);

// Waits at most `bound` until every line handed over so far was written or
// dropped; false when some are still queued.
bool FlushLines(std::chrono::milliseconds bound);

}  // namespace platform
