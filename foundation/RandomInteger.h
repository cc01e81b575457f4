// Uniform random integers in a closed range.
//
// Each thread draws from its own 32-bit Mersenne Twister, seeded once from the
// system's random source (getrandom) on the thread's first call; no lock is
// taken. Not for keys: use the system source directly for secrets.
#pragma once

#include <cstdint>

// A uniformly distributed integer in 0..n inclusive; 0 for n <= 0.
int RandomInt(int n);
