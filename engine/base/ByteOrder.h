// Byte-order helpers for wire formats: read and write unaligned 16/32-bit
// integers in little- or big-endian order. The one copy the engine uses.
#pragma once

#include <stdint.h>

// Combines single bytes, so the result does not depend on host byte order or alignment. p must
// point at two readable bytes.
static inline uint16_t bo_read_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void bo_write_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline uint16_t bo_read_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline void bo_write_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
// Each byte is widened to uint32_t before shifting, so p[0] << 24 never overflows a signed int.
// Example: bytes 12 34 56 78 read as 0x12345678.
static inline uint32_t bo_read_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void bo_write_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline uint32_t bo_read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void bo_write_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
// The low word comes from the first four bytes and the high word from the next four, eight
// readable bytes in all.
static inline uint64_t bo_read_le64(const uint8_t *p)
{
    return (uint64_t)bo_read_le32(p) | ((uint64_t)bo_read_le32(p + 4) << 32);
}
