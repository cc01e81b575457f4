#include "relay/plugins/PluginTestHooks.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "relay/ciphers/CryptoHelpers.h"

namespace {
std::atomic<bool> g_clock_fixed{false};
std::atomic<uint32_t> g_clock_value{0};
std::atomic<bool> g_scripted_rand{false};
}  // namespace

uint32_t PluginNow() {
  if (g_clock_fixed.load(std::memory_order_acquire)) return g_clock_value.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(std::time(nullptr));
}

int PluginCRand() {
  if (g_scripted_rand.load(std::memory_order_acquire)) {
    uint8_t b[4];
    RandomBytes(b, 4);
    const uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return static_cast<int>(v & 0x7FFFFFFFu);
  }
  return std::rand();
}

void PluginCSeed(unsigned seed) {
  if (!g_scripted_rand.load(std::memory_order_acquire)) std::srand(seed);
}

ScopedPluginClockForTesting::ScopedPluginClockForTesting(uint32_t now) {
  g_clock_value.store(now, std::memory_order_relaxed);
  g_clock_fixed.store(true, std::memory_order_release);
}

ScopedPluginClockForTesting::~ScopedPluginClockForTesting() { g_clock_fixed.store(false, std::memory_order_release); }

ScopedScriptedCRandForTesting::ScopedScriptedCRandForTesting() { g_scripted_rand.store(true, std::memory_order_release); }

ScopedScriptedCRandForTesting::~ScopedScriptedCRandForTesting() { g_scripted_rand.store(false, std::memory_order_release); }
