// A buffer written whole through a descriptor: a write may take less than
// it was given (a signal, a pipe, a disk near full) and the rest must follow.
#pragma once
#include <cstddef>
#include <string>

// Every byte of `data` at the descriptor's offset; false with errno when a
// write fails (EIO when one takes nothing). Async-signal-safe: it calls
// nothing but write(2), so a crash handler may use it too.
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAll(int fd, const std::string& data);
