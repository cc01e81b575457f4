/*
 * Defines the single counter set and formats it as one text line. Each counter is loaded on its
 * own with relaxed order, so the counts can come from slightly different moments.
 */
#include "engine/base/EngineCounts.h"

#include <stdio.h>

EngineCounts g_engine_counts;

int EngineCounts_Format(char *buf, size_t len)
{
    const EngineCounts &c = g_engine_counts;
    auto v = [](const std::atomic<uint32_t> &a) { return (unsigned)a.load(std::memory_order_relaxed); };
    // When len is not zero, snprintf cuts the text to len-1 characters and terminates it. The
    // returned length is the full one it wanted, so a caller can compare it with len to detect
    // truncation.
    return snprintf(buf, len,
                    "accepted=%u syn_refused=%u syn_timewait_reset=%u unknown_reset=%u bad_checksum=%u "
                    "handshake_gave_up=%u rexmit_gave_up=%u accept_refused=%u socks_failed=%u device_dropped=%u "
                    "device_write_failed=%u",
                    v(c.accepted), v(c.syn_refused), v(c.syn_timewait_reset), v(c.unknown_reset), v(c.bad_checksum),
                    v(c.handshake_gave_up), v(c.rexmit_gave_up), v(c.accept_refused), v(c.socks_failed),
                    v(c.device_dropped), v(c.device_write_failed));
}
