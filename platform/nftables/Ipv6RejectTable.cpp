#include "platform/nftables/Ipv6RejectTable.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

Ipv6Net Masked(const std::array<uint8_t, 16>& address, int prefix) {
    Ipv6Net n{address, prefix};
    for (int bit = prefix; bit < 128; ++bit) n.address[size_t(bit / 8)] &= uint8_t(~(0x80u >> (bit % 8)));
    return n;
}

bool Inside(const Ipv6Net& n, const Ipv6Net& outer) {
    return outer.prefix <= n.prefix && Masked(n.address, outer.prefix).address == outer.address;
}

// Reached whatever the tunnel does: loopback, link-local, multicast.
const Ipv6Net kAlwaysReached[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};

// nft's "priority filter" in an ip6 table (NF_IP6_PRI_FILTER, whose header
// clashes with the C library's).
constexpr int32_t kPriorityFilter = 0;

// Where the destination address starts in the IPv6 header.
constexpr uint32_t kDestinationOffset = 24;

// "ip6 daddr <network> accept" as nft lays it: a whole-byte prefix loads
// just its bytes; any other loads the address and masks it.
NftExpressions AcceptTo(const Ipv6Net& n) {
    NftExpressions e;
    const char* bytes = reinterpret_cast<const char*>(n.address.data());
    if (n.prefix % 8 == 0 && n.prefix > 0) {
        e.LoadNetworkHeader(kDestinationOffset, uint32_t(n.prefix / 8));
        e.Equals(std::string(bytes, size_t(n.prefix / 8)));
    } else {
        std::string mask(16, '\0');
        for (int bit = 0; bit < n.prefix; ++bit) mask[size_t(bit / 8)] |= char(0x80u >> (bit % 8));
        e.LoadNetworkHeader(kDestinationOffset, 16);
        e.Mask(mask);
        e.Equals(std::string(bytes, 16));
    }
    e.Accept();
    return e;
}

void AppendChain(NftBatch* batch, const char* name, uint32_t hook, const std::vector<Ipv6Net>& reached) {
    const std::string table = kOurIpv6TableName;
    batch->AddBaseChain(table, name, "filter", hook, kPriorityFilter, NF_ACCEPT);
    for (const Ipv6Net& n : reached) batch->AddRule(table, name, AcceptTo(n));
    // meta l4proto tcp reject with tcp reset
    batch->AddRule(table, name,
                   NftExpressions()
                       .LoadMeta(NFT_META_L4PROTO)
                       .Equals(std::string(1, char(IPPROTO_TCP)))
                       .Reject(NFT_REJECT_TCP_RST, 0));
    // reject with icmpv6 type no-route
    batch->AddRule(table, name, NftExpressions().Reject(NFT_REJECT_ICMP_UNREACH, ICMP6_DST_UNREACH_NOROUTE));
}

// The batch that replaces our table whole. Creating before deleting makes
// the delete succeed when there was none; the first create names no flags,
// so it leaves a table of ours as it is whatever its flags.
constexpr size_t kTheCreateWithFlags = 2;
NftBatch LayBatch(const Ipv6RejectLay& lay, uint32_t flags) {
    NftBatch batch(NFPROTO_IPV6);
    batch.AddTable(kOurIpv6TableName, std::nullopt);
    batch.DeleteTable(kOurIpv6TableName);
    batch.AddTable(kOurIpv6TableName, flags);
    AppendChain(&batch, "output", NF_INET_LOCAL_OUT, lay.reached);
    AppendChain(&batch, "forward", NF_INET_FORWARD, lay.reached);
    return batch;
}

std::string TableText() { return std::string("ip6 ") + kOurIpv6TableName; }

// The line for a table of our name that another program's socket owns.
std::string Anothers(uint32_t port) {
    return "a table of our name (" + TableText() +
           ") is another program's: it was laid with nf_tables' owner flag by netlink port " +
           std::to_string(port) + ", and only that program can change or remove it";
}

// Looks at the table of our name: its presence, and whose it is.
TablePresence LookAtOurName(NftTableContent* content, std::string* why) {
    NftablesLook look;
    return look.Ipv6Table(kOurIpv6TableName, content, why);
}

// Deletes a table of our name that no socket owns, on a socket opened for it.
Ipv6TableRemoval RemoveUnowned(uint32_t ourOldPort, std::string* said) {
    auto say = [&](Ipv6TableRemoval r, const std::string& line) {
        if (said != nullptr) *said = line;
        return r;
    };
    NftTableContent seen;
    std::string why;
    switch (LookAtOurName(&seen, &why)) {
        case TablePresence::kAbsent:
            return Ipv6TableRemoval::kGone;
        case TablePresence::kCouldNotLook:
            return say(Ipv6TableRemoval::kStays, "nf_tables could not be asked whether it is there: " + why);
        case TablePresence::kPresent:
            break;
    }
    // Owned by the socket we just closed: the kernel removes it once no
    // process holds that socket any more (a child between its start and
    // its program's may, for a moment).
    if (seen.owner != 0 && seen.owner == ourOldPort) return Ipv6TableRemoval::kGone;
    if (seen.owner != 0) return say(Ipv6TableRemoval::kAnothers, Anothers(seen.owner));
    NftablesWriter writer;
    NftBatch batch(NFPROTO_IPV6);
    batch.DeleteTable(kOurIpv6TableName);
    NftablesWriter::Outcome out = writer.Commit(batch);
    if (out.error == 0 || out.error == ENOENT) return Ipv6TableRemoval::kGone;
    return say(Ipv6TableRemoval::kStays,
               std::string("nf_tables refused its removal: ") + strerror(out.error));
}

}  // namespace

std::vector<Ipv6Net> Ipv6RejectReached(const std::vector<Address6Info>& ownAddresses,
                                       std::vector<Ipv6Net>* leftRefused) {
    std::vector<Ipv6Net> reached(std::begin(kAlwaysReached), std::end(kAlwaysReached));
    for (const Address6Info& a : ownAddresses) {
        Ipv6Net n = Masked(a.address, std::clamp(a.prefix, 0, 128));
        bool known = std::any_of(std::begin(kAlwaysReached), std::end(kAlwaysReached),
                                 [&](const Ipv6Net& always) { return Inside(n, always); }) ||
                     std::find(reached.begin(), reached.end(), n) != reached.end();
        if (known) continue;
        if (n.prefix >= kWidestOwnNetwork)
            reached.push_back(n);
        else if (leftRefused != nullptr &&
                 std::find(leftRefused->begin(), leftRefused->end(), n) == leftRefused->end())
            leftRefused->push_back(n);
    }
    return reached;
}

std::string Ipv6NetText(const Ipv6Net& network) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, network.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.prefix);
}

bool Ipv6NetInside(const Ipv6Net& network, const Ipv6Net& outer) { return Inside(network, outer); }

Ipv6RejectLay Ipv6RejectLayFor(const std::vector<Address6Info>& ownAddresses) {
    Ipv6RejectLay lay;
    lay.reached = Ipv6RejectReached(ownAddresses, &lay.leftRefused);
    lay.rulesPerChain = lay.reached.size() + 2;  // the accepts, the TCP reset, the reject
    return lay;
}

bool Ipv6RejectLayNow(Ipv6RejectLay* lay, std::string* failure) {
    Netlink rtnetlink;
    return Ipv6RejectLayNow(rtnetlink, lay, failure);
}

bool Ipv6RejectLayNow(Netlink& rtnetlink, Ipv6RejectLay* lay, std::string* failure) {
    std::vector<Address6Info> own;
    const int rc = rtnetlink.DumpAddresses6(&own);
    if (rc != 0) {
        if (failure != nullptr) *failure = std::string("the IPv6 addresses are unknown: ") + strerror(-rc);
        return false;
    }
    *lay = Ipv6RejectLayFor(own);
    return true;
}

Ipv6RejectTable::Ipv6RejectTable() : Ipv6RejectTable(Options{}) {}

Ipv6RejectTable::Ipv6RejectTable(Options options) : m_options(options), m_writer(m_options.socket) {}

Ipv6RejectTable::~Ipv6RejectTable() = default;

bool Ipv6RejectTable::Lay(const Ipv6RejectLay& lay, std::string* failure) {
    std::lock_guard<std::mutex> hold(m_lock);
    return LayLocked(lay, failure);
}

bool Ipv6RejectTable::Lay(std::string* failure) {
    Ipv6RejectLay lay;
    return Ipv6RejectLayNow(&lay, failure) && Lay(lay, failure);
}

bool Ipv6RejectTable::LayLocked(const Ipv6RejectLay& lay, std::string* failure) {
    m_tried = true;
    m_metAnothers = false;
    auto fail = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        return false;
    };
    auto laid = [&] {
        m_owned = m_ownerRefused.empty();
        m_held = true;
        return true;
    };
    // Once the kernel refused the flag, it refuses it for good.
    const bool tryOwner = m_ownerRefused.empty();
    NftablesWriter::Outcome out = m_writer.Commit(LayBatch(lay, tryOwner ? m_options.ownerFlag : 0));
    m_reached = m_reached || m_writer.IsOpen();
    if (tryOwner && out.refused == kTheCreateWithFlags && (out.error == EOPNOTSUPP || out.error == EINVAL)) {
        // A kernel that does not know the flag: the table as it was laid
        // before there was one.
        m_ownerRefused = strerror(out.error);
        out = m_writer.Commit(LayBatch(lay, 0));
    }
    if (out.error == 0) return laid();
    if (!m_writer.IsOpen())
        return fail(std::string("nf_tables could not be reached: ") + strerror(out.error));
    // An answer lost may have been a commit: the kernel carries a batch out
    // while it is sent, so what it shows now says. A refusal of the first
    // change, which names the table only, is another socket's table of our
    // name (or we lack the right to change nf_tables at all).
    NftTableContent seen;
    std::string why;
    if ((out.answerLost || (out.error == EPERM && out.refused == 0)) &&
        LookAtOurName(&seen, &why) == TablePresence::kPresent) {
        const uint32_t port = m_writer.Port();
        if (out.answerLost && CouldBeLayOf(seen, lay, port) &&
            seen.owner == (m_ownerRefused.empty() ? port : 0))
            return laid();
        if (seen.owner != 0 && seen.owner != port) {
            m_metAnothers = true;
            return fail(Anothers(seen.owner));
        }
    }
    return fail(std::string("nf_tables did not take our table: ") + strerror(out.error));
}

bool Ipv6RejectTable::Owned() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_owned;
}

std::string Ipv6RejectTable::OwnerRefused() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ownerRefused;
}

bool Ipv6RejectTable::Held() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_held;
}

bool Ipv6RejectTable::MetAnothers() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_metAnothers;
}

uint32_t Ipv6RejectTable::Port() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_writer.Port();
}

Ipv6TableRemoval Ipv6RejectTable::Remove(std::string* said) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Lays that never reached nf_tables (its netlink refused to us) laid
    // nothing: there is nothing of ours to look for, and one an earlier run
    // left is the start's to remove.
    const bool laidNothing = m_tried && !m_reached;
    m_tried = m_reached = m_held = m_metAnothers = false;
    if (laidNothing) return Ipv6TableRemoval::kGone;
    const uint32_t port = m_writer.Port();
    if (m_writer.IsOpen()) {
        // Through the socket that laid it: a table it owns can be removed by
        // no other. A delete that finds none, or another's, changes nothing.
        NftBatch batch(NFPROTO_IPV6);
        batch.DeleteTable(kOurIpv6TableName);
        (void)m_writer.Commit(batch);
        // A table it owns goes with it whatever the delete's answer was.
        m_writer.Close();
    }
    m_owned = false;
    // Whether one is there is what the kernel shows now.
    return RemoveUnowned(port, said);
}

Ipv6TableRemoval RemoveLeftIpv6RejectTable(std::string* said) { return RemoveUnowned(0, said); }

std::string Ipv6TableHolds(bool owned, const std::string& ownerRefused) {
    if (owned)
        return "our packet-filter table holds nf_tables' owner flag: no other program can change or remove "
               "it "
               "while connected";
    // Another program's change is in force until our watch has seen it and
    // laid the table again.
    return "the kernel refused nf_tables' owner flag (" + ownerRefused +
           "): our packet-filter table is laid again whenever another program changes it, and IPv6 can "
           "leave in the moments while it is laid again";
}

bool HasOurShape(const NftTableContent& content) {
    // Owned or not, but never dormant.
    if ((content.flags & ~uint32_t(NFT_TABLE_F_OWNER)) != 0 || content.chains.size() != 2) return false;
    // By name, as the content holds them.
    const std::pair<const char*, uint32_t> chains[] = {{"forward", NF_INET_FORWARD},
                                                       {"output", NF_INET_LOCAL_OUT}};
    for (size_t i = 0; i < 2; ++i) {
        const NftChainContent& c = content.chains[i];
        if (c.name != chains[i].first || !c.base || c.type != "filter" || c.hook != chains[i].second ||
            c.priority != kPriorityFilter || c.policy != NF_ACCEPT || c.rules.empty() ||
            c.rules.back().expressionNames != std::vector<std::string>{"reject"})
            return false;
    }
    return content.chains[0].rules == content.chains[1].rules;
}

bool CouldBeLayOf(const NftTableContent& content, const Ipv6RejectLay& lay, uint32_t port) {
    return HasOurShape(content) && content.chains[0].rules.size() == lay.rulesPerChain &&
           (content.owner == 0 || content.owner == port);
}

}  // namespace platform
