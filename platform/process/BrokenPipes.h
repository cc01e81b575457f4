// A program whose reader went away (a pipe's other end closed, a `tee` that
// Ctrl-C ended first) would otherwise be ended by SIGPIPE at its next line,
// with routes, the resolver file and the IPv6 table still laid. Called as
// the first statement of every program's main(); a write to such a reader
// then fails with EPIPE and the line is dropped. Children get the default
// back before exec (ChildProcess resets every disposition).
#pragma once

namespace platform {

void IgnoreBrokenPipes();

}  // namespace platform
