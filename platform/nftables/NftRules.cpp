// Rules: their expressions, appended to a chain, and read (the kernel's
// bytes of the expressions, and their names in order).
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "platform/nftables/NftablesBatch.h"
#include "platform/nftables/NftablesObjects.h"

namespace platform {

namespace {

// One expression: its name and its data nest, in a list element.
template <typename Fill>
void AppendExpression(std::string* elements, const char* name, Fill fill) {
    // Appends to *elements in place. The nests are closed innermost first (data, then element),
    // the reverse of their opening, so each closed nest lies whole inside the one around it.
    NetlinkAttributes a(elements);
    size_t element = a.Open(NFTA_LIST_ELEM);
    a.PutText(NFTA_EXPR_NAME, name);
    size_t data = a.Open(NFTA_EXPR_DATA);
    fill(a);
    a.Close(data);
    a.Close(element);
}

// A value in an NFTA_DATA_VALUE of its own, as cmp and bitwise take it.
void PutData(NetlinkAttributes& a, uint16_t type, const std::string& bytes) {
    size_t nest = a.Open(type);
    a.PutBytes(NFTA_DATA_VALUE, bytes);
    a.Close(nest);
}

}  // namespace

// Loads into register 1 for the expressions after it. For example, offset 8 with length 16 takes
// an IPv6 header's source address.
NftExpressions& NftExpressions::LoadNetworkHeader(uint32_t offset, uint32_t length) {
    AppendExpression(&m_elements, "payload", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_PAYLOAD_DREG, NFT_REG_1);
        a.PutBe32(NFTA_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
        a.PutBe32(NFTA_PAYLOAD_OFFSET, offset);
        a.PutBe32(NFTA_PAYLOAD_LEN, length);
    });
    return *this;
}

NftExpressions& NftExpressions::LoadMeta(uint32_t key) {
    AppendExpression(&m_elements, "meta", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_META_DREG, NFT_REG_1);
        a.PutBe32(NFTA_META_KEY, key);
    });
    return *this;
}

// The XOR operand is zeros of the mask's length, so the bitwise is a plain AND. NFTA_BITWISE_LEN
// is the mask's byte count, so a 16-byte mask covers what a 16-byte load put in register 1.
NftExpressions& NftExpressions::Mask(const std::string& mask) {
    AppendExpression(&m_elements, "bitwise", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_BITWISE_SREG, NFT_REG_1);
        a.PutBe32(NFTA_BITWISE_DREG, NFT_REG_1);
        a.PutBe32(NFTA_BITWISE_LEN, uint32_t(mask.size()));
        PutData(a, NFTA_BITWISE_MASK, mask);
        PutData(a, NFTA_BITWISE_XOR, std::string(mask.size(), '\0'));
    });
    return *this;
}

// The compared length is the value's size, so a 16-byte value matches a 16-byte load.
NftExpressions& NftExpressions::Equals(const std::string& value) {
    AppendExpression(&m_elements, "cmp", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_CMP_SREG, NFT_REG_1);
        a.PutBe32(NFTA_CMP_OP, NFT_CMP_EQ);
        PutData(a, NFTA_CMP_DATA, value);
    });
    return *this;
}

// The accept verdict goes into the verdict register, not register 1. It is nested twice:
// NFTA_IMMEDIATE_DATA, then NFTA_DATA_VERDICT.
NftExpressions& NftExpressions::Accept() {
    AppendExpression(&m_elements, "immediate", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
        size_t data = a.Open(NFTA_IMMEDIATE_DATA);
        size_t verdict = a.Open(NFTA_DATA_VERDICT);
        a.PutBe32(NFTA_VERDICT_CODE, NF_ACCEPT);
        a.Close(verdict);
        a.Close(data);
    });
    return *this;
}

NftExpressions& NftExpressions::Reject(uint32_t type, uint8_t code) {
    AppendExpression(&m_elements, "reject", [&](NetlinkAttributes& a) {
        a.PutBe32(NFTA_REJECT_TYPE, type);
        // The ICMP code goes out as a single byte, unlike the big-endian 32-bit type above it.
        a.Put(NFTA_REJECT_ICMP_CODE, &code, sizeof code);
    });
    return *this;
}

// NLM_F_APPEND puts the rule after the chain's existing rules, so rules added in order keep that
// order. The expression elements built earlier are copied into one NFTA_RULE_EXPRESSIONS nest.
void NftBatch::AddRule(const std::string& table, const std::string& chain,
                       const NftExpressions& expressions) {
    NetlinkMessage& m = Add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
    NetlinkAttributes a = m.Attributes();
    a.PutText(NFTA_RULE_TABLE, table);
    a.PutText(NFTA_RULE_CHAIN, chain);
    size_t nest = a.Open(NFTA_RULE_EXPRESSIONS);
    a.Append(expressions.Elements());
    a.Close(nest);
}

// Does not filter by table: *table and *chain are written from each message, and the caller
// matches them. Only kKept or kMalformed comes back, never kPassed.
Parsed ParseRule(const nlmsghdr* h, std::string* table, std::string* chain, NftRuleContent* rule) {
    if (FamilyHeader<nfgenmsg>(h) == nullptr) return Parsed::kMalformed;
    bool nestsWhole = true;
    const bool whole = ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == NFTA_RULE_TABLE) *table = AttributeText(data, length);
        if (type == NFTA_RULE_CHAIN) *chain = AttributeText(data, length);
        if (type != NFTA_RULE_EXPRESSIONS) return;
        // The whole nest's bytes are kept as they are, so two rules compare equal only when the
        // kernel sent identical expression bytes.
        rule->expressions.assign(data, length);
        nestsWhole = ForEachAttribute(data, length,
                                      [&](uint16_t item, const char* element, size_t elementLength) {
                                          // Only list elements carry expressions; any other item
                                          // in the nest is skipped.
                                          if (item != NFTA_LIST_ELEM) return;
                                          nestsWhole =
                                              ForEachAttribute(
                                                  element, elementLength,
                                                  [&](uint16_t field, const char* value, size_t valueLength) {
                                                      if (field == NFTA_EXPR_NAME)
                                                          rule->expressionNames.push_back(
                                                              AttributeText(value, valueLength));
                                                  }) &&
                                              nestsWhole;
                                      }) &&
                     nestsWhole;
    });
    return whole && nestsWhole ? Parsed::kKept : Parsed::kMalformed;
}

}  // namespace platform
