// One nf_tables transaction as the kernel's netlink messages, built from
// values we hold (names, numbers, address bytes), never from outside text:
// what a table, its base chains and their rules are, in the messages
// nf_tables takes in a batch (begin, the changes, end), which the kernel
// commits whole or not at all. Only what our IPv6 table needs is here:
// tables, base chains, and rules of payload, bitwise, cmp, meta, immediate
// (accept) and reject expressions. Sending is NftablesWriter's. Each
// object's message is built beside its reading (platform/nftables/NftablesObjects.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/netlink/NetlinkMessage.h"

namespace platform {

// The expressions of one rule, in order, each working on register 1 as nft
// lays them.
class NftExpressions {
public:
    // Loads `length` bytes of the network header from `offset`.
    NftExpressions& LoadNetworkHeader(uint32_t offset, uint32_t length);
    // Loads a packet's meta value (NFT_META_*).
    NftExpressions& LoadMeta(uint32_t key);
    // Register 1 masked: (register & mask) ^ 0, over the mask's length.
    NftExpressions& Mask(const std::string& mask);
    // The rule goes on only when register 1 holds these bytes.
    NftExpressions& Equals(const std::string& value);
    NftExpressions& Accept();
    // NFT_REJECT_* with its ICMP code (ignored by a TCP reset).
    NftExpressions& Reject(uint32_t type, uint8_t code);

    // The list's elements (NFTA_LIST_ELEM attributes).
    const std::string& Elements() const { return m_elements; }

private:
    std::string m_elements;
};

class NftBatch {
public:
    // Changes to tables of this family (NFPROTO_*).
    explicit NftBatch(int family) : m_family(family) {}

    // Creates the table when missing; with flags, an existing one's flags
    // are set to them (the kernel refuses some changes), without, an
    // existing table is left as it is.
    void AddTable(const std::string& name, std::optional<uint32_t> flags);
    void DeleteTable(const std::string& name);
    void AddBaseChain(const std::string& table, const std::string& name, const std::string& type,
                      uint32_t hook, int32_t priority, uint32_t policy);
    // Appends a rule to a chain.
    void AddRule(const std::string& table, const std::string& chain, const NftExpressions& expressions);

    size_t Count() const { return m_messages.size(); }
    // The batch's bytes: begin, the changes with sequence numbers from
    // firstSequence + 1 on (the n-th change's is firstSequence + 1 + n),
    // then end. Only the last change asks for its answer: nf_tables answers
    // every refused change anyway, in order, before that one, so a batch of
    // any size is answered by its refusals and one message, which no
    // receive queue can overflow.
    std::string Bytes(uint32_t firstSequence) const;

private:
    NetlinkMessage& Add(int message, uint16_t flags);

    int m_family;
    std::vector<NetlinkMessage> m_messages;
};

}  // namespace platform
