// A buffer written whole through a descriptor: a write may take less than
// it was given (a signal, a pipe, a disk near full) and the rest must follow.
#pragma once
#include <string>

// Every byte of `data` at the descriptor's offset; false with errno when a
// write fails (EIO when one takes nothing).
bool WriteAll(int fd, const std::string& data);
