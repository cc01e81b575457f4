/*
 * Counts how many frames in a row belong to one flow and reports the flow as alone once that count
 * reaches kAloneAfter. A flow is keyed by a hash of the packet's addresses, its protocol and its
 * first four transport bytes.
 */
#include "engine/tuntap/LoneFlow.h"

#include <string.h>

#include "engine/base/IpHeaders.h"

namespace {

uint64_t fold(const uint8_t *p, int n)
{
    uint64_t h = 0;
    // Only whole 8-byte words are folded and any trailing bytes are ignored; the callers pass
    // lengths of 8 and 32.
    for (int i = 0; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        h = (h ^ v) * 0x100000001b3ull;
    }
    return h;
}

// A key for the packet's flow; 0 for what is no IP packet.
uint64_t flow_key(const uint8_t *pkt, int len)
{
    if (len < IPV4_MIN_HEADER_LEN)
        return 0;
    int proto, l4;
    uint64_t h;
    if (ip_version(pkt) == IP_VERSION_4) {
        l4 = ipv4_header_len(pkt);
        proto = pkt[IPV4_PROTOCOL_OFFSET];
        h = fold(pkt + IPV4_ADDRESSES_OFFSET, 8);
    } else if (ip_version(pkt) == IP_VERSION_6 && len >= IPV6_HEADER_LEN) {
        l4 = IPV6_HEADER_LEN;
        proto = pkt[IPV6_NEXT_HEADER_OFFSET];
        h = fold(pkt + IPV6_ADDRESSES_OFFSET, 32);
    } else {
        return 0;
    }
    uint32_t ports = 0;
    if (len >= l4 + 4)
        memcpy(&ports, pkt + l4, 4);
    // The protocol sits in the low byte with the four transport bytes (the ports for TCP and UDP)
    // above it. Setting bit 0 keeps an IP packet's key from ever being 0.
    return (h ^ ((uint64_t)ports << 8 | (uint64_t)proto)) | 1;
}

}  // namespace

bool LoneFlow::Note(const uint8_t *pkt, int len)
{
    uint64_t flow = flow_key(pkt, len);
    // Example: the first frame of a new flow sets the count to 0, so Note first returns true on
    // the 65th frame in a row. A single frame of another flow starts the count over.
    if (flow != m_flow) {
        m_flow = flow;
        m_in_a_row = 0;
    } else if (m_in_a_row < kAloneAfter) {
        m_in_a_row++;
    }
    return m_in_a_row >= kAloneAfter;
}
