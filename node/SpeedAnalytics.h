#pragma once
// CSpeedAnalytics: a lock-free one-second speed meter.
//
// Two byte buckets, chosen by the parity of the current second, hold the
// counts of the last two seconds. Many relay threads call AddBytes at once
// while the interface thread calls GetRate; every field is an atomic word, so
// no value tears. The bucket rotation itself is not transactional: a count
// that races a second boundary may land in a bucket that is being cleared,
// which is acceptable for a display rate (the traffic totals, which must not
// lose counts, live in CNodeInfo).
//
// The *At variants take the current second explicitly so tests can drive the
// clock; the plain forms read time().
#include <atomic>
#include <cstdint>
#include <string>

class CSpeedAnalytics {
public:
    CSpeedAnalytics() = default;
    virtual ~CSpeedAnalytics() = default;
    CSpeedAnalytics(const CSpeedAnalytics&) = delete;
    CSpeedAnalytics& operator=(const CSpeedAnalytics&) = delete;

    void AddBytes(uint32_t count);
    void AddBytesAt(uint32_t count, uint32_t now);

    // Bytes per second, recomputed at most once per second.
    uint32_t GetRate();
    uint32_t GetRateAt(uint32_t now);

    // The rate as "<size>/s", for example "12.50 K/s".
    void FormatRate(std::wstring& out);

protected:
    std::atomic<uint32_t> lastRateSecond{0};
    std::atomic<uint32_t> cachedRate{0};
    std::atomic<uint32_t> firstSecond{0};  // written, never read
    std::atomic<uint32_t> currentSecond{0};
    std::atomic<uint32_t> buckets[2]{};
};
