#pragma once
// The clock and the C library generator as the plug-ins see them, with the
// seam a test uses to make their frames reproducible. The product never
// installs a hook; nothing in the configuration reaches these.
//
// PluginNow: foundation's WallSeconds (low 32 bits), which a test fixes with
// ScopedClockForTesting.
// PluginCRand: rand() of the C library (0..RAND_MAX), or, while a
// ScopedScriptedCRandForTesting exists, 4 bytes of RandomBytes read
// little-endian and masked to 31 bits, so that a scripted random source
// scripts it too. PluginCSeed: srand, skipped while the hook is installed.
// Hooks are process-wide and not nestable; install them before any thread
// uses the plug-ins.

#include <cstdint>

uint32_t PluginNow();
int PluginCRand();
void PluginCSeed(unsigned seed);

class ScopedScriptedCRandForTesting {
 public:
  ScopedScriptedCRandForTesting();
  ~ScopedScriptedCRandForTesting();
  ScopedScriptedCRandForTesting(const ScopedScriptedCRandForTesting&) = delete;
  ScopedScriptedCRandForTesting& operator=(const ScopedScriptedCRandForTesting&) = delete;
};
