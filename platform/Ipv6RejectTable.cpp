/*
 * Builds the nft text that replaces our ip6 table whole, runs it through nft in a child, and
 * judges kernel-held tables against our shape. The machine's own addresses become masked networks
 * (ReachedNetworks). TextFor turns those networks into accept rules in an output chain and a
 * forward chain. RunTransaction feeds the text to nft and turns its outcome into a reason.
 * Ipv6RejectLayNow reads the addresses over netlink and records the per-chain rule count that
 * CouldBeLayOf checks later.
 */
#include "platform/Ipv6RejectTable.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/ChildProcess.h"

namespace platform {

namespace {

using Bytes = std::array<uint8_t, 16>;

struct Network {
    Bytes address{};
    int prefix = 0;
    friend bool operator==(const Network&, const Network&) = default;
};

Network Masked(const Bytes& address, int prefix) {
    Network n{address, prefix};
    // Clears every bit from `prefix` on. For fe80::1 with prefix 10, bits 10 to 127 are cleared,
    // which gives fe80::/10. Prefix 128 leaves the address as it is, and prefix 0 clears it all.
    for (int bit = prefix; bit < 128; ++bit) n.address[size_t(bit / 8)] &= uint8_t(~(0x80u >> (bit % 8)));
    return n;
}

// Masks n to outer's prefix and compares the result with outer's address as it stands, so outer's
// address must already be masked, as the kAlwaysReached entries are. For example, fe80::/64 lies
// inside fe80::/10.
bool Inside(const Network& n, const Network& outer) {
    return outer.prefix <= n.prefix && Masked(n.address, outer.prefix).address == outer.address;
}

// Reached whatever the tunnel does: loopback, link-local, multicast.
const Network kAlwaysReached[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfe, 0x80}, 10},
    {{0xff}, 8},
};

std::string Text(const Network& n) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, n.address.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(n.prefix);
}

std::string TableName() { return std::string("ip6 ") + kOurIpv6TableName; }

// Creating before deleting makes the delete succeed when there was none,
// so one text serves the first lay, a replacement and the removal.
std::string RemovalText() { return "add table " + TableName() + "\ndelete table " + TableName() + "\n"; }

void AppendChain(std::string* text, const char* hook, const std::vector<Network>& reached) {
    *text += "    chain ";
    *text += hook;
    *text += " {\n        type filter hook ";
    *text += hook;
    *text += " priority filter; policy accept;\n";
    // The accepts come first, in list order. Only a packet that matches none of them reaches the
    // TCP reset and then the catch-all reject.
    for (const Network& n : reached) *text += "        ip6 daddr " + Text(n) + " accept\n";
    *text +=
        "        meta l4proto tcp reject with tcp reset\n"
        "        reject with icmpv6 type no-route\n"
        "    }\n";
}

constexpr char kNft[] = "/usr/sbin/nft";

// The first line of nft's standard error that says an error, without its
// place in the text and its "Error: " lead; else its first line.
std::string FirstErrorLine(const std::string& errors) {
    std::string first;
    size_t at = 0;
    // Splits the text on newlines. A line holding "Error: " anywhere returns what follows it (7 is
    // that lead's length). For "Error: syntax error" the result is "syntax error". With no such
    // line the first line is returned, which is empty when there was no output.
    while (at < errors.size()) {
        size_t end = errors.find('\n', at);
        std::string line = errors.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? errors.size() : end + 1;
        size_t error = line.find("Error: ");
        if (error != std::string::npos) return line.substr(error + 7);
        if (first.empty()) first = line;
    }
    return first;
}

// nft reads the text on its standard input, in a child: whatever ends it
// (no netlink socket, a refusal, a crash) ends the child, never us.
bool RunTransaction(const std::string& text, std::string* failure, int* pid = nullptr) {
    ProcessOutcome run = RunProcessWithInput(kNft, {"nft", "-f", "-"}, SpawnOptions{}, text, 10000, 4096);
    // The pid is reported whatever the outcome.
    if (pid != nullptr) *pid = run.pid;
    std::string why;
    // Spawn failures are checked first, then the time-out, a signal, and a non-zero exit.
    if (run.spawnErrno == ENOENT)
        why = "nft not found";
    else if (run.spawnErrno != 0)
        why = std::string("nft could not be started: ") + strerror(run.spawnErrno);
    else if (run.timedOut)
        why = "nft did not end within 10 s";
    else if (WIFSIGNALED(run.waitStatus))
        why = std::string("nft was killed by signal ") + std::to_string(WTERMSIG(run.waitStatus));
    else if (!WIFEXITED(run.waitStatus) || WEXITSTATUS(run.waitStatus) != 0)
        why = FirstErrorLine(run.errors);
    else
        return true;
    // A failed run whose error text gave nothing is named by its status. For example, empty
    // standard error with exit 1 gives "nft ended with status 1".
    if (why.empty()) why = "nft ended with status " + std::to_string(WEXITSTATUS(run.waitStatus));
    if (failure != nullptr) *failure = why;
    return false;
}

// The networks let through for these own addresses, in order.
std::vector<Network> ReachedNetworks(const std::vector<Address6Info>& ownAddresses) {
    // The always-reached networks lead the list, so their accepts come first in each chain.
    std::vector<Network> reached(std::begin(kAlwaysReached), std::end(kAlwaysReached));
    for (const Address6Info& a : ownAddresses) {
        Network n = Masked(a.address, a.prefix);
        // An own network inside an always-reached one (an fe80::/64) is skipped, as is one already
        // listed. Two addresses in 2001:db8::/64 therefore add only one entry.
        bool known = std::any_of(std::begin(kAlwaysReached), std::end(kAlwaysReached),
                                 [&](const Network& always) { return Inside(n, always); }) ||
                     std::find(reached.begin(), reached.end(), n) != reached.end();
        if (!known) reached.push_back(n);
    }
    return reached;
}

std::string TextFor(const std::vector<Network>& reached) {
    // The removal lines lead the text, so one transaction deletes any old table and creates the
    // new one.
    std::string text = RemovalText() + "table " + TableName() + " {\n";
    AppendChain(&text, "output", reached);
    AppendChain(&text, "forward", reached);
    text += "}\n";
    return text;
}

}  // namespace

std::string Ipv6RejectTableText(const std::vector<Address6Info>& ownAddresses) {
    return TextFor(ReachedNetworks(ownAddresses));
}

std::string Ipv6RejectTableRemovalText() { return RemovalText(); }

bool Ipv6RejectLayNow(Ipv6RejectLay* lay, std::string* failure) {
    std::vector<Address6Info> own;
    Netlink nl;
    // A socket that did not open is reported as EBADF, through the same message as a failed dump.
    int rc = nl.IsOpen() ? nl.DumpAddresses6(&own) : -EBADF;
    if (rc != 0) {
        if (failure != nullptr) *failure = std::string("the IPv6 addresses are unknown: ") + strerror(-rc);
        return false;
    }
    const std::vector<Network> reached = ReachedNetworks(own);
    lay->text = TextFor(reached);
    // Three always-reached networks plus one own network give 4 accepts, so 6 rules.
    lay->rulesPerChain = reached.size() + 2;  // the accepts, the TCP reset, the reject
    return true;
}

bool LayIpv6RejectTable(const Ipv6RejectLay& lay, std::string* failure, int* pid) {
    return RunTransaction(lay.text, failure, pid);
}

bool LayIpv6RejectTable(std::string* failure) {
    Ipv6RejectLay lay;
    return Ipv6RejectLayNow(&lay, failure) && LayIpv6RejectTable(lay, failure);
}

bool RemoveIpv6RejectTable(std::string* failure) {
    std::string why;
    // Asking first means no child starts when the table is absent, or when nf_tables cannot be
    // asked.
    switch (Ipv6TablePresence(kOurIpv6TableName, &why)) {
        case TablePresence::kAbsent:
            return true;
        case TablePresence::kCouldNotLook:
            if (failure != nullptr) *failure = "nf_tables could not be asked whether it is there: " + why;
            return false;
        case TablePresence::kPresent:
            break;
    }
    return RunTransaction(RemovalText(), failure);
}

bool HasOurShape(const NftTableContent& content) {
    // Flags must be zero, and there must be exactly two chains.
    if (content.flags != 0 || content.chains.size() != 2) return false;
    // By name, as the content holds them.
    const std::pair<const char*, uint32_t> chains[] = {{"forward", NF_INET_FORWARD},
                                                       {"output", NF_INET_LOCAL_OUT}};
    for (size_t i = 0; i < 2; ++i) {
        const NftChainContent& c = content.chains[i];
        // Each chain must match its expected name and hook, be a base filter chain at priority 0
        // with policy accept, and end in a rule whose only expression is a reject.
        if (c.name != chains[i].first || !c.base || c.type != "filter" || c.hook != chains[i].second ||
            c.priority != 0 || c.policy != NF_ACCEPT || c.rules.empty() ||
            c.rules.back().expressionNames != std::vector<std::string>{"reject"})
            return false;
    }
    // Both chains must hold the same rules, as TextFor writes them.
    return content.chains[0].rules == content.chains[1].rules;
}

bool CouldBeLayOf(const NftTableContent& content, const Ipv6RejectLay& lay) {
    // Counting the first chain is enough, since HasOurShape has already made both chains equal.
    return HasOurShape(content) && content.chains[0].rules.size() == lay.rulesPerChain;
}

}  // namespace platform
