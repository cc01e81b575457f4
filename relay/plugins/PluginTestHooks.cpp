/*
 * Routes the plug-ins' clock and C-library generator through one place. PluginNow truncates
 * foundation's wall seconds, while PluginCRand and PluginCSeed read a process-wide atomic flag
 * that the ScopedScriptedCRandForTesting constructor sets and its destructor clears.
 */
#include "relay/plugins/PluginTestHooks.h"

#include <atomic>
#include <cstdlib>

#include "foundation/Clock.h"
#include "relay/ciphers/CryptoHelpers.h"

namespace {
std::atomic<bool> g_scripted_rand{false};
}  // namespace

uint32_t PluginNow() { return static_cast<uint32_t>(WallSeconds()); }

int PluginCRand() {
  if (g_scripted_rand.load(std::memory_order_acquire)) {
    uint8_t b[4];
    RandomBytes(b, 4);
    // Bytes are assembled little-endian and masked to 31 bits, so the result is never negative, as
    // with rand().
    const uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return static_cast<int>(v & 0x7FFFFFFFu);
  }
  return std::rand();
}

void PluginCSeed(unsigned seed) {
  // Seeding is skipped while scripted, since the scripted path never reads the C generator's
  // state.
  if (!g_scripted_rand.load(std::memory_order_acquire)) std::srand(seed);
}

ScopedScriptedCRandForTesting::ScopedScriptedCRandForTesting() {
  g_scripted_rand.store(true, std::memory_order_release);
}

ScopedScriptedCRandForTesting::~ScopedScriptedCRandForTesting() {
  g_scripted_rand.store(false, std::memory_order_release);
}
