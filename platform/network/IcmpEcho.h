// ICMP echo: the Linux stand-in for the system ICMP library.
//
// One echo request per call over an ICMP datagram socket (SOCK_DGRAM,
// IPPROTO_ICMP); where the namespace's ping_group_range does not allow that,
// a raw socket (root). Replies are matched on identifier and sequence, so
// concurrent calls from many threads do not take each other's replies.
// Thread-safe; no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Status codes of a reply (the system's IP_ status numbers).
constexpr uint32_t IP_SUCCESS = 0;
constexpr uint32_t IP_DEST_NET_UNREACHABLE = 11002;
constexpr uint32_t IP_DEST_HOST_UNREACHABLE = 11003;
constexpr uint32_t IP_REQ_TIMED_OUT = 11010;
constexpr uint32_t IP_TTL_EXPIRED_TRANSIT = 11013;
constexpr uint32_t IP_GENERAL_FAILURE = 11050;

struct IcmpEchoReply {
    uint32_t address = 0;  // replying address, network byte order
    uint32_t status = IP_REQ_TIMED_OUT;
    uint32_t roundTripTime = 0;  // milliseconds
    std::vector<uint8_t> data;   // the reply's payload
};

// Sends one echo request to `destination` (network byte order) and waits up
// to timeoutMs for its reply. Returns false when no socket could be made
// (errno says why); otherwise true, with the outcome in *reply (a time-out
// is status IP_REQ_TIMED_OUT).
bool SendIcmpEcho(uint32_t destination, int ttl, int timeoutMs, const uint8_t* payload, size_t size,
                  IcmpEchoReply* reply);

}  // namespace platform
