// Our table in the kernel's packet filter (nf_tables, family ip6, so IPv4
// packets never pass through it) that refuses IPv6 while a TUN mode is
// connected, whatever route, policy rule, user, mark or bound device chose
// a packet's way. Its output and forward chains (type filter, priority
// filter, policy accept) reject every IPv6 packet (TCP with a reset, the
// rest with ICMPv6 "no route", so programs fall back to IPv4 at once) but
// those to loopback, link-local and multicast addresses and to the on-link
// networks of the machine's own addresses that a link can hold (none wider
// than kWidestOwnNetwork): as nft lays the text
//     ip6 daddr <network> accept            (one a network)
//     meta l4proto tcp reject with tcp reset
//     reject with icmpv6 type no-route
//
// The table's name marks it ours, as route protocol 157 marks our routes,
// and our table is only ever replaced whole, in one transaction (created if
// missing, deleted, created anew with its chains and rules) built from
// values we hold (addresses as their bytes), so no state between two of
// ours is ever in force.
//
// It is laid on a netlink socket of our own (platform/nftables/NftablesWriter.h),
// held from the lay to the removal, with nf_tables' owner flag: the kernel
// then refuses every other process's change of it (a `flush ruleset` passes
// it by; a delete, a rule added, a flag set get "Operation not permitted"),
// and removes it when that socket closes, also when our process is killed.
// Where the kernel refuses the flag (before Linux 5.12) the table is laid
// without it, and another program may change it: the watch
// (platform/nftables/Ipv6RejectTableWatch.h) lays it again then, and until it has,
// IPv6 can leave. No child is
// started, and every failure comes back as a value: nothing here can end
// our process. Whether a table is there, and whose, is asked of the kernel
// (platform/nftables/NftablesNetlink.h).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "platform/nftables/NftablesNetlink.h"
#include "platform/nftables/NftablesWriter.h"

namespace platform {

inline constexpr char kOurIpv6TableName[] = "larkmoor_ipv6_refusal";

// An IPv6 network: its address, host bits cleared, and prefix.
struct Ipv6Net {
    std::array<uint8_t, 16> address{};
    int prefix = 0;
    friend bool operator==(const Ipv6Net&, const Ipv6Net&) = default;
};

// The widest own network let through: a site's whole allocation is a /48,
// and a link is one of its networks. An address with a shorter prefix (a
// /16, a /3 over every global address, a /0 over all of IPv6) names more
// than any link holds; letting its network through would let IPv6 leave
// beside the tunnel, so it stays refused.
inline constexpr int kWidestOwnNetwork = 48;

// The networks our table lets through for these own addresses, in order:
// loopback, link-local, multicast, then each address's network by its
// prefix (those inside the first three and repeats left out). Own networks
// wider than kWidestOwnNetwork are not among them: they go, once each, to
// *leftRefused when given.
std::vector<Ipv6Net> Ipv6RejectReached(const std::vector<Address6Info>& ownAddresses,
                                       std::vector<Ipv6Net>* leftRefused = nullptr);
// "2001:db8::/32".
std::string Ipv6NetText(const Ipv6Net& network);
// Whether every address of network lies in outer.
bool Ipv6NetInside(const Ipv6Net& network, const Ipv6Net& outer);

// One lay of our table: the networks it lets through at a moment, the own
// networks it leaves refused, and how many rules each of its two chains
// holds.
struct Ipv6RejectLay {
    std::vector<Ipv6Net> reached;
    std::vector<Ipv6Net> leftRefused;
    size_t rulesPerChain = 0;
    friend bool operator==(const Ipv6RejectLay&, const Ipv6RejectLay&) = default;
};
Ipv6RejectLay Ipv6RejectLayFor(const std::vector<Address6Info>& ownAddresses);
// The lay for the machine's addresses at this moment, read through this
// rtnetlink socket (or one opened for it); false with why when they are
// unknown (without them the table would cut the machine's own links).
bool Ipv6RejectLayNow(Netlink& rtnetlink, Ipv6RejectLay* lay, std::string* failure);
bool Ipv6RejectLayNow(Ipv6RejectLay* lay, std::string* failure);

// How a lay that held holds, for a line: with the owner flag, or why the
// kernel refused it and what follows from that.
std::string Ipv6TableHolds(bool owned, const std::string& ownerRefused);

// What a removal leaves.
enum class Ipv6TableRemoval {
    kGone,      // no table of ours is there: removed, or there was none
    kAnothers,  // a table of our name that another program's socket owns, left as it is
    kStays,     // ours may be there still: nf_tables refused the removal or could not be asked
};

// Our table, and the socket that lays it and holds it. Thread-safe.
class Ipv6RejectTable {
public:
    struct Options {
        // The table flag that makes it the socket's own. A test names a flag
        // the kernel does not know, which it refuses as a kernel before
        // 5.12 refuses this one.
        uint32_t ownerFlag = 0x2;  // NFT_TABLE_F_OWNER
        // Set: opens the socket that lays and holds the table (a test's,
        // which stands between it and the kernel).
        NftablesWriter::OpenSocket socket;
    };

    Ipv6RejectTable();
    explicit Ipv6RejectTable(Options options);
    ~Ipv6RejectTable();
    Ipv6RejectTable(const Ipv6RejectTable&) = delete;
    Ipv6RejectTable& operator=(const Ipv6RejectTable&) = delete;

    // Lays the table, or replaces ours whole, in the network namespace of
    // the thread that laid first. False with why when it is not in force:
    // no nf_tables or its netlink refused, a refusal, a table of our name
    // that another program's socket owns. A lay whose answer did not come
    // (or came cut short) is looked at before it is called refused: the
    // table there as this lay makes it, owned by our socket (or by none,
    // where the kernel refused the owner flag), is laid.
    bool Lay(const Ipv6RejectLay& lay, std::string* failure);
    // The same for the machine's addresses at this moment.
    bool Lay(std::string* failure);

    // Whether the last lay that held took the owner flag; when not, why the
    // kernel refused it (empty before any lay).
    bool Owned() const;
    std::string OwnerRefused() const;
    // Whether a lay held since the last removal.
    bool Held() const;
    // Whether the last lay failed on a table of our name that another
    // program's socket owns: ours can be laid once that socket closes.
    bool MetAnothers() const;
    // The netlink port of our socket, as nf_tables names the sender of a
    // transaction; 0 while none is open.
    uint32_t Port() const;

    // Removes our table, whatever the lays' outcome was: through our socket
    // first (a table it owns no other can remove), then, when the kernel
    // still shows a table of our name that no socket owns (a lay without
    // the flag, or an earlier run's), on a socket of its own. Our socket is
    // closed after it. Where no lay reached nf_tables (its netlink refused
    // to us) nothing of ours can be there: kGone, without a look. *said
    // gets the line to say for kAnothers and kStays.
    Ipv6TableRemoval Remove(std::string* said);

private:
    bool LayLocked(const Ipv6RejectLay& lay, std::string* failure);

    const Options m_options;
    mutable std::mutex m_lock;
    NftablesWriter m_writer;     // with m_lock
    bool m_owned = false;        // with m_lock
    bool m_held = false;         // with m_lock
    bool m_metAnothers = false;  // with m_lock
    bool m_tried = false;        // with m_lock: a lay was asked for since the last removal
    bool m_reached = false;      // with m_lock: and one reached nf_tables
    std::string m_ownerRefused;  // with m_lock
};

// The removal of a table of ours that an earlier run left (no socket of
// ours holds it now), as at the start.
Ipv6TableRemoval RemoveLeftIpv6RejectTable(std::string* said);

// Whether a table's content has the shape of ours as the kernel holds it:
// not dormant, its two base chains alone (output and forward, type filter,
// priority filter, policy accept), each with the same rules ending in the
// plain reject. The watch holds a lay to this before taking it as what it
// keeps, so another program's change in the moment after a lay is not
// taken for ours.
bool HasOurShape(const NftTableContent& content);
// Whether content can be what this lay made on the socket of this port:
// our shape, each chain with the lay's number of rules, owned by that
// socket or by none. A look right after a lay holds that before it is
// taken as what the lay made, so another program's change in between (a
// flush, a rule inserted, a table of its own) is never kept.
bool CouldBeLayOf(const NftTableContent& content, const Ipv6RejectLay& lay, uint32_t port);

}  // namespace platform
