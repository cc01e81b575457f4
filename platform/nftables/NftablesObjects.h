// nf_tables' objects as netlink messages: a message of the subsystem, and
// what the kernel says of a table, a chain and a rule, read into what we
// compare (platform/nftables/NftablesNetlink.h). Each object's message is built
// (platform/nftables/NftablesBatch.h) and read beside each other: NftTables.cpp,
// NftChains.cpp, NftRules.cpp.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <string>

#include "platform/netlink/NetlinkMessage.h"
#include "platform/nftables/NftablesNetlink.h"

namespace platform {

// The netlink type of an nf_tables message (NFT_MSG_*).
uint16_t NftMessageType(int message);
// A message of the nf_tables subsystem about objects of this family
// (NFPROTO_*), with its generic header filled.
NetlinkMessage NftMessage(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceId = 0);

// The attribute that names the table in every nf_tables message about a
// table or an object in one (a chain, a rule, a set, ...): the kernel gives
// it the same number in each.
inline constexpr uint16_t kTableNameAttribute = 1;

// A table's flags and owner.
Parsed ParseTable(const nlmsghdr* h, NftTableContent* table);
// A chain: kept when it is of this table.
Parsed ParseChain(const nlmsghdr* h, const char* table, NftChainContent* chain);
// A rule, with the table and chain it is in.
Parsed ParseRule(const nlmsghdr* h, std::string* table, std::string* chain, NftRuleContent* rule);

}  // namespace platform
