// Tables: created, deleted, and read (their flags and owner).
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "platform/nftables/NftablesBatch.h"
#include "platform/nftables/NftablesObjects.h"

namespace platform {

// With flags, an existing table is asked to take them. With nullopt, no NFTA_TABLE_FLAGS goes out,
// so NLM_F_CREATE only creates the table when it is missing.
void NftBatch::AddTable(const std::string& name, std::optional<uint32_t> flags) {
    NetlinkAttributes a = Add(NFT_MSG_NEWTABLE, NLM_F_CREATE).Attributes();
    a.PutText(NFTA_TABLE_NAME, name);
    if (flags) a.PutBe32(NFTA_TABLE_FLAGS, *flags);
}

void NftBatch::DeleteTable(const std::string& name) {
    Add(NFT_MSG_DELTABLE, 0).Attributes().PutText(NFTA_TABLE_NAME, name);
}

// With one attribute number for every object's table name, a message about a table, chain, rule,
// set, element, object or flowtable can be matched to its table without knowing which it is. The
// build fails if any of these ever differs.
static_assert(NFTA_TABLE_NAME == kTableNameAttribute && NFTA_CHAIN_TABLE == kTableNameAttribute &&
                  NFTA_RULE_TABLE == kTableNameAttribute && NFTA_SET_TABLE == kTableNameAttribute &&
                  NFTA_SET_ELEM_LIST_TABLE == kTableNameAttribute && NFTA_OBJ_TABLE == kTableNameAttribute &&
                  NFTA_FLOWTABLE_TABLE == kTableNameAttribute,
              "every nf_tables message names its table in the same attribute");

// Only flags and owner are read; an absent attribute leaves that field as it was. Returns kKept or
// kMalformed, never kPassed.
Parsed ParseTable(const nlmsghdr* h, NftTableContent* table) {
    if (FamilyHeader<nfgenmsg>(h) == nullptr) return Parsed::kMalformed;
    const bool whole = ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == NFTA_TABLE_FLAGS) table->flags = AttributeBe32(data, length);
        if (type == NFTA_TABLE_OWNER) table->owner = AttributeBe32(data, length);
    });
    return whole ? Parsed::kKept : Parsed::kMalformed;
}

}  // namespace platform
