/*
 * Splits both version texts at dots, reads each part as an integer in the int32 range, pads the
 * shorter list with zeros to the longer length, and compares the two lists from the left, so one
 * bad part in either text answers "not newer".
 */
#include "updater/IsNewerVersion.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace casswin {
namespace {

// Empty text gives no parts, so it compares as all zeros; "1..2" or "1." yields an empty part,
// which ParsePart rejects.
std::vector<std::string_view> SplitParts(std::string_view text) {
    std::vector<std::string_view> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// atoi's reading of one part; false without digits or outside int32.
bool ParsePart(std::string_view part, int64_t* value) {
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (part[i] - '0');
        // The limit is INT32_MAX + 1 so "-2147483648" survives until negation; stopping here also
        // keeps long digit runs from overflowing int64.
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (digits == 0) return false;
    v = negative ? -v : v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    *value = v;
    return true;
}

// The parts as integers, padded with zeros to n; false when one is not a
// number.
bool Values(const std::vector<std::string_view>& parts, size_t n, std::vector<int64_t>* values) {
    values->assign(n, 0);
    for (size_t i = 0; i < parts.size(); ++i)
        if (!ParsePart(parts[i], &(*values)[i])) return false;
    return true;
}

}  // namespace

bool IsNewerVersion(const char* current, const char* offered) {
    std::string_view a = current ? current : "";
    std::string_view b = offered ? offered : "";
    if (a == b) return false;
    std::vector<std::string_view> pa = SplitParts(a), pb = SplitParts(b);
    size_t n = std::max(pa.size(), pb.size());
    std::vector<int64_t> va, vb;
    if (!Values(pa, n, &va) || !Values(pb, n, &vb)) return false;
    // Vector comparison is lexicographic: "1.10" against "1.9" gives {1,10} > {1,9}, true.
    return vb > va;
}

}  // namespace casswin
