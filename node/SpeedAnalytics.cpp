/*
 * AddBytesAt moves currentSecond forward one second at a time, clearing the bucket of each new
 * second, then adds to the bucket of now's parity. GetRateAt averages the two buckets and caches
 * the result for the second it was asked in.
 */
#include "node/SpeedAnalytics.h"

#include <ctime>

#include "foundation/TextHelpers.h"

void CSpeedAnalytics::AddBytes(uint32_t count) { AddBytesAt(count, static_cast<uint32_t>(time(nullptr))); }

void CSpeedAnalytics::AddBytesAt(uint32_t count, uint32_t now) {
    uint32_t current = currentSecond.load(std::memory_order_relaxed);
    // Unsigned difference: a clock that went back also counts as "long idle".
    if (now - current > 2) {
        buckets[0].store(0, std::memory_order_relaxed);
        buckets[1].store(0, std::memory_order_relaxed);
        currentSecond.store(now, std::memory_order_relaxed);
        firstSecond.store(now, std::memory_order_relaxed);
    } else {
        // From current 100 to now 102: 101 clears bucket 1, then 102 clears bucket 0. A failed
        // exchange reloads current with another thread's value and the loop goes on from there.
        while (current + 1 <= now) {
            // Only the thread that advances the second clears its bucket.
            if (currentSecond.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
                ++current;
                buckets[current & 1].store(0, std::memory_order_relaxed);
            }
        }
    }
    if (firstSecond.load(std::memory_order_relaxed) == 0)
        firstSecond.store(now - 1, std::memory_order_relaxed);
    buckets[now & 1].fetch_add(count, std::memory_order_relaxed);
}

uint32_t CSpeedAnalytics::GetRate() { return GetRateAt(static_cast<uint32_t>(time(nullptr))); }

uint32_t CSpeedAnalytics::GetRateAt(uint32_t now) {
    if (now == lastRateSecond.load(std::memory_order_relaxed))
        return cachedRate.load(std::memory_order_relaxed);
    lastRateSecond.store(now, std::memory_order_relaxed);
    uint32_t a = buckets[0].load(std::memory_order_relaxed);
    uint32_t b = buckets[1].load(std::memory_order_relaxed);
    uint32_t nonZero = (a != 0) + (b != 0);
    // Only non-zero buckets are averaged, so a=3000, b=0 gives 3000, not 1500. The sum is taken in
    // 64 bits so that two full buckets cannot overflow.
    uint32_t rate = nonZero ? static_cast<uint32_t>((uint64_t(a) + b) / nonZero) : 0;
    cachedRate.store(rate, std::memory_order_relaxed);
    return rate;
}

void CSpeedAnalytics::FormatRate(std::wstring& out) {
    wchar_t size[101];
    // The buffer holds 101 characters while 100 is passed as the limit, which leaves room for the
    // terminator.
    FormatByteSize(static_cast<int64_t>(GetRate()), size, 100);
    out = size;
    out += L"/s";
}
