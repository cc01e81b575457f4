#include "updater/IsNewerVersion.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace casswin {
namespace {

std::vector<std::string_view> SplitParts(std::string_view text) {
    std::vector<std::string_view> parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// atoi's reading of one part; false without digits or outside int32.
bool ParsePart(std::string_view part, int64_t* value) {
    size_t i = 0;
    while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-'))
        negative = part[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (part[i] - '0');
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return false;
    }
    if (digits == 0)
        return false;
    v = negative ? -v : v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    *value = v;
    return true;
}

// Sum of part * 10^(n-1-i); false when a part or a product leaves int32.
bool Total(const std::vector<std::string_view>& parts, size_t n, int64_t* total) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t value = 0;
        if (i < parts.size()) {
            if (!ParsePart(parts[i], &value))
                return false;
        }
        if (value == 0)
            continue;
        // Single precision on purpose: the weights are exact up to 10^10,
        // and any part weighed more than that leaves the 32-bit range.
        float weight = std::pow(10.0f, float(n - 1 - i));
        double product = double(value) * double(weight);
        if (!(product >= double(std::numeric_limits<int32_t>::min()) &&
              product <= double(std::numeric_limits<int32_t>::max())))
            return false;
        sum += int64_t(product);
    }
    *total = sum;
    return true;
}

}  // namespace

bool IsNewerVersion(const char* current, const char* offered) {
    std::string_view a = current ? current : "";
    std::string_view b = offered ? offered : "";
    if (a == b)
        return false;
    std::vector<std::string_view> pa = SplitParts(a), pb = SplitParts(b);
    size_t n = std::max(pa.size(), pb.size());
    int64_t ta = 0, tb = 0;
    if (!Total(pa, n, &ta) || !Total(pb, n, &tb))
        return false;
    return tb > ta;
}

}  // namespace casswin
