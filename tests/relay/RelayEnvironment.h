#pragma once
// The relay is process-wide: every test of this program shares one started
// relay (RelayEnvironment.cpp starts it before the first test).
#include <cstdint>

namespace relaytest {
uint16_t RelayPort();
}
