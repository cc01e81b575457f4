// Descriptors 0, 1 and 2 of a program started with one of them closed
// (`2>&-`, a service manager that hands over none). Left closed, the
// program's first open takes that number: its status lines then went into
// the single-instance lock file, the relay's listening socket became
// stderr, and the window's stderr was its own X connection. Each closed one
// becomes /dev/null, read and write, before anything else opens a file:
// the executable's pre-initialisers run this ahead of the libraries'
// constructors, and every program's main() calls it first as well.
#pragma once

namespace platform {

// Opens /dev/null on each of 0, 1 and 2 that is closed; one already open
// is left as it is. A program that cannot have them ends with status 127
// before it writes anything anywhere.
void OpenStandardDescriptors();

}  // namespace platform
