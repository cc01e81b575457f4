#pragma once
// Little-endian 32- and 64-bit reads and writes for the plug-ins' frames;
// the 16-bit and big-endian forms are the engine's (engine/base/ByteOrder.h).

#include <cstdint>

#include "engine/base/ByteOrder.h"

inline uint32_t ReadLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t ReadLe64(const uint8_t* p) {
  return ReadLe32(p) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}
