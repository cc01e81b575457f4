// Base chains: created, and read (type, hook, priority, policy).
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "platform/nftables/NftablesBatch.h"
#include "platform/nftables/NftablesObjects.h"

namespace platform {

// Builds one NEWCHAIN request. The hook number and priority sit inside the NFTA_CHAIN_HOOK nest,
// and that nest is what makes the kernel create a base chain rather than a regular one.
void NftBatch::AddBaseChain(const std::string& table, const std::string& name, const std::string& type,
                            uint32_t hook, int32_t priority, uint32_t policy) {
    NetlinkAttributes a = Add(NFT_MSG_NEWCHAIN, NLM_F_CREATE).Attributes();
    a.PutText(NFTA_CHAIN_TABLE, table);
    a.PutText(NFTA_CHAIN_NAME, name);
    size_t nest = a.Open(NFTA_CHAIN_HOOK);
    a.PutBe32(NFTA_HOOK_HOOKNUM, hook);
    // The signed priority is sent as its two's-complement bit pattern, so -100 goes out as
    // 0xFFFFFF9C. ParseChain casts it back to int32_t, which gives -100 again.
    a.PutBe32(NFTA_HOOK_PRIORITY, uint32_t(priority));
    a.Close(nest);
    a.PutBe32(NFTA_CHAIN_POLICY, policy);
    a.PutText(NFTA_CHAIN_TYPE, type);
}

// Reads one NEWCHAIN answer into *chain and returns kKept only when NFTA_CHAIN_TABLE equals table.
// Chains of other tables come back kPassed, but their fields are still written into *chain, so the
// caller must drop it. A missing header or any attribute that cannot be walked, inside the hook
// nest included, gives kMalformed.
Parsed ParseChain(const nlmsghdr* h, const char* table, NftChainContent* chain) {
    if (FamilyHeader<nfgenmsg>(h) == nullptr) return Parsed::kMalformed;
    bool ours = false, hookWhole = true;
    const bool whole = ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == NFTA_CHAIN_TABLE) ours = AttributeText(data, length) == table;
        if (type == NFTA_CHAIN_NAME) chain->name = AttributeText(data, length);
        if (type == NFTA_CHAIN_TYPE) chain->type = AttributeText(data, length);
        if (type == NFTA_CHAIN_POLICY) chain->policy = AttributeBe32(data, length);
        if (type != NFTA_CHAIN_HOOK) return;
        // base is set by the hook nest being there at all, whatever the nest turns out to hold.
        chain->base = true;
        hookWhole = ForEachAttribute(data, length,
                                     [&](uint16_t field, const char* value, size_t valueLength) {
                                         if (field == NFTA_HOOK_HOOKNUM)
                                             chain->hook = AttributeBe32(value, valueLength);
                                         if (field == NFTA_HOOK_PRIORITY)
                                             chain->priority = int32_t(AttributeBe32(value, valueLength));
                                     }) &&
                    hookWhole;
    });
    if (!whole || !hookWhole) return Parsed::kMalformed;
    return ours ? Parsed::kKept : Parsed::kPassed;
}

}  // namespace platform
