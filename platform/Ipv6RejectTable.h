// Our table in the kernel's packet filter (nf_tables, family ip6, so IPv4
// packets never pass through it) that refuses IPv6 while a TUN mode is
// connected, whatever route, policy rule, user, mark or bound device chose
// a packet's way. Its output and forward chains reject every IPv6 packet
// (TCP with a reset, the rest with ICMPv6 "no route", so programs fall back
// to IPv4 at once) but those to loopback, link-local and multicast
// addresses and to the on-link networks of the machine's own addresses.
//
// The table's name marks it ours, as route protocol 157 marks our routes:
// nothing else is ever touched, and our table is only ever replaced whole,
// in one transaction (created if missing, deleted, created anew with its
// chains and rules), so no state between two of ours is ever in force.
// The command text is built from values we format ourselves (addresses
// printed from their bytes), never from outside text.
//
// The table is laid and removed by the nft program (/usr/sbin/nft) in a
// child, reading the text on its standard input: every failure, nf_tables'
// netlink refused included, comes back as its reason and never ends our
// process. Whether the table is there, and what it holds, is asked on our
// own netlink socket (platform/NftablesNetlink.h). Everything acts in the
// calling thread's network namespace; calls may come from several threads.
#pragma once

#include <string>
#include <vector>

#include "platform/Netlink.h"
#include "platform/NftablesNetlink.h"

namespace platform {

inline constexpr char kOurIpv6TableName[] = "larkmoor_ipv6_refusal";

// The transaction that lays our table for these own addresses (each one's
// network by its prefix; those inside the always-reachable networks and
// repeats are left out).
std::string Ipv6RejectTableText(const std::vector<Address6Info>& ownAddresses);
// The transaction that removes our table, whether or not it is there.
std::string Ipv6RejectTableRemovalText();

// One lay of our table: its text for the machine's addresses at a moment,
// and how many rules each of its two chains holds.
struct Ipv6RejectLay {
    std::string text;
    size_t rulesPerChain = 0;
};
// The lay for the machine's addresses at this moment; false with why when
// they are unknown (without them the table would cut the machine's own
// links).
bool Ipv6RejectLayNow(Ipv6RejectLay* lay, std::string* failure);
// Lays it, as LayIpv6RejectTable does; *pid gets the nft process whose
// transaction it was, as nf_tables' announcements name it.
bool LayIpv6RejectTable(const Ipv6RejectLay& lay, std::string* failure, int* pid = nullptr);

// Lays the table, or replaces ours whole, for the machine's addresses at
// this moment. False with why (nft's first error line, "nft not found",
// why it could not start or was killed) when the table is not in force:
// no nf_tables in the kernel or its netlink refused, a refusal.
bool LayIpv6RejectTable(std::string* failure);
// Removes our table; true also when there was none. Where nf_tables says
// there is none, or the kernel has no nf_tables, no child is started. Where
// nf_tables cannot be asked (no descriptor free, its netlink refused) the
// table may be there: false with why, and no child either, since one would
// meet the same limit.
bool RemoveIpv6RejectTable(std::string* failure = nullptr);

// Whether a table's content has the shape of ours as the kernel holds it:
// not dormant, its two base chains alone (output and forward, type filter,
// priority filter, policy accept), each with the same rules ending in the
// plain reject. The watch holds a lay to this before taking it as what it
// keeps, so another program's change in the moment after a lay is not
// taken for ours.
bool HasOurShape(const NftTableContent& content);
// Whether content can be what this lay made: our shape, each chain with the
// lay's number of rules. A look right after a lay holds that before it is
// taken as what the lay made, so another program's change in between (a
// flush, a rule inserted) is never kept.
bool CouldBeLayOf(const NftTableContent& content, const Ipv6RejectLay& lay);

}  // namespace platform
