/*
 * Builds nf_tables netlink batches in memory without sending them. NftExpressions collects rule
 * expressions as list elements. NftBatch queues table, chain and rule messages, and Bytes
 * serialises them between batch begin and end markers with consecutive sequence numbers.
 * Attributes writes the TLVs into a string and fills in each nest's length when it is closed, so a
 * nest must be closed after all its children.
 */
#include "platform/NftablesBatch.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstring>

namespace platform {

namespace {

// Netlink attributes appended to a string, nests closed by their length.
class Attributes {
public:
    // Writes into the caller's string, which must outlive this object.
    explicit Attributes(std::string* out) : m_out(out) {}

    void Put(uint16_t type, const void* data, size_t length) {
        nlattr a{};
        // nla_len counts header plus value; the padding added by Pad is outside it.
        a.nla_len = uint16_t(NLA_HDRLEN + length);
        a.nla_type = type;
        m_out->append(reinterpret_cast<const char*>(&a), sizeof a);
        m_out->append(static_cast<const char*>(data), length);
        Pad();
    }
    void PutBe32(uint16_t type, uint32_t value) {
        uint32_t be = htonl(value);
        Put(type, &be, sizeof be);
    }
    // The terminating NUL is sent. For "lo" the value is 3 bytes, nla_len is 7, and 8 bytes are
    // written.
    void PutText(uint16_t type, const std::string& text) { Put(type, text.c_str(), text.size() + 1); }
    void PutBytes(uint16_t type, const std::string& bytes) { Put(type, bytes.data(), bytes.size()); }
    // Opens a nest: the offset its length is written at by Close.
    size_t Open(uint16_t type) {
        // The header is written with length 0; Close overwrites it once the children are in.
        size_t at = m_out->size();
        nlattr a{};
        a.nla_type = uint16_t(type | NLA_F_NESTED);
        m_out->append(reinterpret_cast<const char*>(&a), sizeof a);
        return at;
    }
    void Close(size_t at) {
        // The length spans from the nest header to the current end, including the children's
        // padding.
        uint16_t length = uint16_t(m_out->size() - at);
        // nla_len is the first field of nlattr, so it is patched at the nest's own offset.
        memcpy(&(*m_out)[at], &length, sizeof length);
    }
    // A value in an NFTA_DATA_VALUE of its own, as cmp and bitwise take it.
    void PutData(uint16_t type, const std::string& bytes) {
        size_t nest = Open(type);
        PutBytes(NFTA_DATA_VALUE, bytes);
        Close(nest);
    }

private:
    // Pads to 4 bytes, so a size of 13 gets 3 zero bytes.
    void Pad() { m_out->append(NLA_ALIGN(m_out->size()) - m_out->size(), '\0'); }
    std::string* m_out;
};

// One expression: its name and its data nest, in a list element.
template <typename Fill>
void AppendExpression(std::string* elements, const char* name, Fill fill) {
    Attributes a(elements);
    // Nests are closed innermost first, so each outer length includes its inner nests.
    size_t element = a.Open(NFTA_LIST_ELEM);
    a.PutText(NFTA_EXPR_NAME, name);
    size_t data = a.Open(NFTA_EXPR_DATA);
    fill(a);
    a.Close(data);
    a.Close(element);
}

void AppendMessage(std::string* out, uint16_t type, uint16_t flags, uint32_t sequence, uint8_t family,
                   uint16_t resourceId, const std::string& attributes) {
    nlmsghdr h{};
    // The attribute string is already padded, so the total stays 4-byte aligned.
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(nfgenmsg)) + attributes.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = sequence;
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    // res_id goes big-endian, as nfnetlink expects.
    g.res_id = htons(resourceId);
    out->append(reinterpret_cast<const char*>(&h), sizeof h);
    out->append(reinterpret_cast<const char*>(&g), sizeof g);
    // Fills any gap between the raw header structs and NLMSG_LENGTH's aligned size.
    out->append(NLMSG_LENGTH(sizeof(nfgenmsg)) - sizeof h - sizeof g, '\0');
    out->append(attributes);
}

}  // namespace

NftExpressions& NftExpressions::LoadNetworkHeader(uint32_t offset, uint32_t length) {
    AppendExpression(&m_elements, "payload", [&](Attributes& a) {
        // Each load writes register 1, which Mask and Equals then read, so a rule lists the load
        // before them.
        a.PutBe32(NFTA_PAYLOAD_DREG, NFT_REG_1);
        a.PutBe32(NFTA_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
        a.PutBe32(NFTA_PAYLOAD_OFFSET, offset);
        a.PutBe32(NFTA_PAYLOAD_LEN, length);
    });
    return *this;
}

NftExpressions& NftExpressions::LoadMeta(uint32_t key) {
    AppendExpression(&m_elements, "meta", [&](Attributes& a) {
        a.PutBe32(NFTA_META_DREG, NFT_REG_1);
        a.PutBe32(NFTA_META_KEY, key);
    });
    return *this;
}

NftExpressions& NftExpressions::Mask(const std::string& mask) {
    AppendExpression(&m_elements, "bitwise", [&](Attributes& a) {
        a.PutBe32(NFTA_BITWISE_SREG, NFT_REG_1);
        a.PutBe32(NFTA_BITWISE_DREG, NFT_REG_1);
        // The xor value is all zeros the same length as the mask, so the register becomes reg &
        // mask. For example, mask ff ff ff 00 keeps a /24 network.
        a.PutBe32(NFTA_BITWISE_LEN, uint32_t(mask.size()));
        a.PutData(NFTA_BITWISE_MASK, mask);
        a.PutData(NFTA_BITWISE_XOR, std::string(mask.size(), '\0'));
    });
    return *this;
}

NftExpressions& NftExpressions::Equals(const std::string& value) {
    AppendExpression(&m_elements, "cmp", [&](Attributes& a) {
        a.PutBe32(NFTA_CMP_SREG, NFT_REG_1);
        a.PutBe32(NFTA_CMP_OP, NFT_CMP_EQ);
        a.PutData(NFTA_CMP_DATA, value);
    });
    return *this;
}

NftExpressions& NftExpressions::Accept() {
    AppendExpression(&m_elements, "immediate", [&](Attributes& a) {
        // Writes the accept verdict to the verdict register through a data nest holding a verdict
        // nest.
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
    AppendExpression(&m_elements, "reject", [&](Attributes& a) {
        a.PutBe32(NFTA_REJECT_TYPE, type);
        // The ICMP code attribute is a single byte, not a 32-bit value.
        a.Put(NFTA_REJECT_ICMP_CODE, &code, sizeof code);
    });
    return *this;
}

void NftBatch::AddTable(const std::string& name, std::optional<uint32_t> flags) {
    Message m{NFT_MSG_NEWTABLE, NLM_F_CREATE, {}};
    Attributes a(&m.attributes);
    a.PutText(NFTA_TABLE_NAME, name);
    // Without flags, no NFTA_TABLE_FLAGS attribute is sent.
    if (flags) a.PutBe32(NFTA_TABLE_FLAGS, *flags);
    m_messages.push_back(std::move(m));
}

void NftBatch::DeleteTable(const std::string& name) {
    Message m{NFT_MSG_DELTABLE, 0, {}};
    Attributes(&m.attributes).PutText(NFTA_TABLE_NAME, name);
    m_messages.push_back(std::move(m));
}

void NftBatch::AddBaseChain(const std::string& table, const std::string& name, const std::string& type,
                            uint32_t hook, int32_t priority, uint32_t policy) {
    Message m{NFT_MSG_NEWCHAIN, NLM_F_CREATE, {}};
    Attributes a(&m.attributes);
    a.PutText(NFTA_CHAIN_TABLE, table);
    a.PutText(NFTA_CHAIN_NAME, name);
    size_t nest = a.Open(NFTA_CHAIN_HOOK);
    a.PutBe32(NFTA_HOOK_HOOKNUM, hook);
    // The signed priority keeps its two's-complement bits, so -100 becomes 0xFFFFFF9C before byte
    // swapping.
    a.PutBe32(NFTA_HOOK_PRIORITY, uint32_t(priority));
    a.Close(nest);
    a.PutBe32(NFTA_CHAIN_POLICY, policy);
    a.PutText(NFTA_CHAIN_TYPE, type);
    m_messages.push_back(std::move(m));
}

void NftBatch::AddRule(const std::string& table, const std::string& chain,
                       const NftExpressions& expressions) {
    // NLM_F_APPEND puts the rule after those already in the chain.
    Message m{NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, {}};
    Attributes a(&m.attributes);
    a.PutText(NFTA_RULE_TABLE, table);
    a.PutText(NFTA_RULE_CHAIN, chain);
    size_t nest = a.Open(NFTA_RULE_EXPRESSIONS);
    // The prebuilt list elements are appended straight into the nest; because Attributes writes to
    // the same string, Close measures them too.
    m.attributes += expressions.Elements();
    a.Close(nest);
    m_messages.push_back(std::move(m));
}

// Begin takes firstSequence, and each queued message and the end marker take the next numbers.
// With firstSequence 100 and three messages, begin is 100, the messages 101..103 and end 104.
std::string NftBatch::Bytes(uint32_t firstSequence) const {
    std::string out;
    AppendMessage(&out, NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, firstSequence, AF_UNSPEC, NFNL_SUBSYS_NFTABLES,
                  "");
    uint32_t sequence = firstSequence;
    for (const Message& m : m_messages)
        AppendMessage(&out, uint16_t((NFNL_SUBSYS_NFTABLES << 8) | m.type),
                      uint16_t(NLM_F_REQUEST | NLM_F_ACK | m.flags), ++sequence, uint8_t(m_family), 0,
                      m.attributes);
    AppendMessage(&out, NFNL_MSG_BATCH_END, NLM_F_REQUEST, ++sequence, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, "");
    return out;
}

}  // namespace platform
