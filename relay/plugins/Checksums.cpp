/*
 * Computes CRC-32 from a lazily built 256-entry table, and Adler-32 directly from running sums.
 */
#include "relay/plugins/Checksums.h"

#include <mutex>

namespace {
uint32_t g_table[256];
std::once_flag g_table_once;
}  // namespace

void InitCrc32Table() {
  // call_once builds the table only once, even when several threads ask at the same time.
  std::call_once(g_table_once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      g_table[i] = c;
    }
  });
}

uint32_t Crc32(const uint8_t* data, size_t length) {
  InitCrc32Table();
  // Starting from all ones and inverting at the end give the standard CRC-32, under which an empty
  // input yields 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = g_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Crc32ToBytes(const uint8_t* data, size_t length, uint8_t out[4]) {
  const uint32_t c = Crc32(data, length);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(c >> (8 * i));
}

uint32_t Adler32(const uint8_t* data, size_t length) {
  uint32_t a = 1, b = 0;
  while (length > 0) {
    // 5552 is the longest run whose sums cannot overflow 32 bits.
    size_t run = length < 5552 ? length : 5552;
    length -= run;
    while (run--) {
      a += *data++;
      b += a;
    }
    // 65521 is the largest prime below 65536; reducing after each run keeps both sums below it.
    a %= 65521;
    b %= 65521;
  }
  // An empty input gives 1, since a starts at 1 and b at 0.
  return (b << 16) + a;
}
