// A file's bytes read whole through a descriptor, bounded where a file
// that someone else can grow must not make us take all of memory.
#pragma once
#include <cstddef>
#include <string>

// Everything from the descriptor's current offset to its end into `out`;
// false when a read fails (its errno) or more than `limit` bytes are there
// (EFBIG), so a caller tells the two apart whatever errno held before.
bool ReadToEnd(int fd, size_t limit, std::string* out);
