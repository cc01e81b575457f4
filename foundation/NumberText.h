#pragma once
// Text-to-number reads with the results a 32-bit C library gives
// (long = 32 bits): out-of-range text clamps instead of overflowing, and
// nothing depends on the process locale. These stand in for atoi/atol/
// strtoul/strtod wherever stored or received text is converted.

#include <cstdint>

namespace NumberText {

// atoi/atol: optional leading whitespace and sign, decimal digits; the result
// clamps to [INT32_MIN, INT32_MAX]; no digits give 0. Null reads as "0".
int32_t Atol32(const char* text);

// strtoul in radix 2..36 (0: C prefixes): a leading minus negates modulo
// 2^32; a magnitude above 4294967295 gives 4294967295. Conversion stops at the
// first character that does not fit. Null or no digits give 0.
uint32_t Strtoul32(const char* text, int radix);

// strtod/sscanf("%lf") in the "C" locale over the longest valid prefix;
// false when no number is there. Overflow gives +-HUGE_VAL, as strtod does.
bool ParseDouble(const char* text, double* out);

// The 64-bit truncation of a double as x86 performs it: NaN and values
// outside the int64 range give INT64_MIN (the "indefinite" integer) instead
// of undefined behaviour.
int64_t TruncateToInt64(double value);

}  // namespace NumberText
