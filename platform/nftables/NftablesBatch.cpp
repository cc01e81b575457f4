/*
 * Turns the NftBatch changes into one nf_tables transaction. Each Add builds a request in the
 * batch's family with NLM_F_REQUEST plus its own flags, then keeps it in order. Bytes wraps the
 * stored messages between BATCH_BEGIN and BATCH_END, numbering them consecutively.
 */
#include "platform/nftables/NftablesBatch.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>

#include "platform/nftables/NftablesObjects.h"

namespace platform {

// Subsystem in the high byte and message in the low byte, which Drain splits apart again with >>8
// and &0xff.
uint16_t NftMessageType(int message) { return uint16_t((NFNL_SUBSYS_NFTABLES << 8) | message); }

NetlinkMessage NftMessage(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceId) {
    NetlinkMessage m(type, flags, sizeof(nfgenmsg));
    auto* g = m.Header<nfgenmsg>();
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(resourceId);
    return m;
}

NetlinkMessage& NftBatch::Add(int message, uint16_t flags) {
    m_messages.push_back(
        NftMessage(NftMessageType(message), uint16_t(NLM_F_REQUEST | flags), uint8_t(m_family)));
    return m_messages.back();
}

// For example, firstSequence 100 with two changes gives: begin 100, changes 101 and 102 (only 102
// asks for NLM_F_ACK), end 103.
std::string NftBatch::Bytes(uint32_t firstSequence) const {
    std::string out;
    NftMessage(NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES)
        .AppendTo(&out, firstSequence);
    uint32_t sequence = firstSequence;
    for (size_t i = 0; i < m_messages.size(); ++i)
        m_messages[i].AppendTo(&out, ++sequence, i + 1 == m_messages.size() ? NLM_F_ACK : 0);
    NftMessage(NFNL_MSG_BATCH_END, NLM_F_REQUEST, AF_UNSPEC, NFNL_SUBSYS_NFTABLES).AppendTo(&out, ++sequence);
    return out;
}

}  // namespace platform
