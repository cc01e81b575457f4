// What the engine refused, dropped or ended before its time, counted where it
// happens, so that a run under load can tell where a connection was lost: in
// the engine or in the kernel around it. Each event is rare and costs one
// relaxed atomic add on its own path; any thread may read a snapshot while
// the engine runs (its host program prints one on request and at exit).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct EngineCounts {
    // Connections the stack took (SYN answered) and the engine bridged.
    std::atomic<uint32_t> accepted{0};
    // Stack: a SYN left unanswered for want of a control block or a SYN-ACK.
    std::atomic<uint32_t> syn_refused{0};
    // Stack: a SYN that met a connection in TIME_WAIT, answered with RST.
    std::atomic<uint32_t> syn_timewait_reset{0};
    // Stack: a segment for no connection (or an ACK to the listener),
    // answered with RST.
    std::atomic<uint32_t> unknown_reset{0};
    // Stack: a segment whose checksum failed, dropped.
    std::atomic<uint32_t> bad_checksum{0};
    // Stack: a half-open connection whose handshake never completed.
    std::atomic<uint32_t> handshake_gave_up{0};
    // Stack: a connection ended after its last retransmission went unanswered.
    std::atomic<uint32_t> rexmit_gave_up{0};
    // Engine: no client record or SOCKS client for a connection the stack took.
    std::atomic<uint32_t> accept_refused{0};
    // Engine: the SOCKS connect to the relay, or its handshake, failed.
    std::atomic<uint32_t> socks_failed{0};
    // Engine: a packet read from the device and not taken.
    std::atomic<uint32_t> device_dropped{0};
    // Engine: a frame the device did not take whole.
    std::atomic<uint32_t> device_write_failed{0};
};

extern EngineCounts g_engine_counts;

inline void engine_count(std::atomic<uint32_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Writes "name=value ..." of every count into buf (always terminated);
// returns what snprintf returns.
int EngineCounts_Format(char *buf, size_t len);
