#pragma once
// CRC-32 (reflected, polynomial 0xEDB88320) and Adler-32 for the
// ShadowsocksR plug-ins. Any thread may call these.

#include <cstddef>
#include <cstdint>

// Builds the CRC-32 table once per process; Crc32 calls it too.
void InitCrc32Table();
uint32_t Crc32(const uint8_t* data, size_t length);
// Writes Crc32(data) as 4 little-endian bytes.
void Crc32ToBytes(const uint8_t* data, size_t length, uint8_t out[4]);
uint32_t Adler32(const uint8_t* data, size_t length);
