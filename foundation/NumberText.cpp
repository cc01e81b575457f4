/*
 * Converts text to 32-bit integers and doubles by fixed rules that never consult the process
 * locale. The integer readers skip whitespace and one sign, accumulate digits in 64 bits and clamp
 * at the 32-bit limits, while doubles go through strtod_l with one shared "C" locale handle.
 */
#include "foundation/NumberText.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace NumberText {

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 99 is above every allowed radix (at most 36), so any character that is neither a digit nor a
// letter ends a digit loop.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// One C locale for the process: newlocale is not cheap and the handle is
// immutable, so it is safe to share between threads.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

}  // namespace

int32_t Atol32(const char* text) {
    if (text == nullptr) return 0;
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // The cap of INT32_MAX + 1 keeps "-2147483648" exact, negating to INT32_MIN; "-2147483649"
        // passes the cap, stops here and is clamped to INT32_MIN below.
        if (value > int64_t(INT32_MAX) + 1) break;  // already saturated; the remaining digits cannot matter
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

uint32_t Strtoul32(const char* text, int radix) {
    if (text == nullptr) return 0;
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') negative = *text++ == '-';
    // The 0x prefix is taken only when a hex digit follows it. With radix 0, "0xg" reads as octal,
    // takes the "0" and stops at 'x', giving 0.
    if ((radix == 0 || radix == 16) && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        DigitValue(text[2]) < 16) {
        text += 2;
        radix = 16;
    } else if (radix == 0) {
        radix = text[0] == '0' ? 8 : 10;
    }
    if (radix < 2 || radix > 36) return 0;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = DigitValue(*text)) < radix; ++text) {
        value = value * uint64_t(radix) + uint64_t(d);
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    if (overflow) return UINT32_MAX;
    uint32_t result = uint32_t(value);
    // Negation wraps modulo 2^32: "-1" gives 4294967295.
    return negative ? uint32_t(0u - result) : result;
}

bool ParseDouble(const char* text, double* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    double value = strtod_l(text, &end, CLocale());
    if (end == text) return false;
    *out = value;
    return true;
}

int64_t TruncateToInt64(double value) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(value);
}

}  // namespace NumberText
